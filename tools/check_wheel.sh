#!/usr/bin/env bash
# Builds kovarine's sdist and wheel with `python3 -m build` (the wheel from the sdist), installs
# the wheel into a fresh virtual environment and runs the Python test suite against the
# installed package, from a folder outside the checkout.
#
# Run it where the build tools are (the build root): ./dev run tools/check_wheel.sh
# There is no network: the build uses the installed scikit-build-core (--no-isolation), and the
# venv sees the system's site packages for numpy, pytest and the other test dependencies.
#
# Settings (environment): PYTHON (default python3), KEEP_WORK=1 keeps the scratch folder.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
PYTHON=${PYTHON:-python3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kovarine-wheel.XXXXXX")
if [ "${KEEP_WORK:-0}" != 1 ]; then trap 'rm -rf "$WORK"' EXIT; fi
say() { printf 'check_wheel: %s\n' "$*" >&2; }

# The package under test must come from the wheel, never from a build tree or the sources.
unset PYTHONPATH
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

say "building the sdist and the wheel (a few minutes: the core is compiled from the sdist)"
"$PYTHON" -m build --no-isolation --outdir "$WORK/dist" "$REPO" >"$WORK/build.log" 2>&1 || {
  tail -n 60 "$WORK/build.log" >&2
  say "python3 -m build FAILED (log above)"
  exit 1
}
sdists=("$WORK"/dist/kovarine-*.tar.gz)
wheels=("$WORK"/dist/kovarine-*.whl)
if [ ! -f "${sdists[0]}" ] || [ ! -f "${wheels[0]}" ]; then
  say "no sdist or no wheel in $WORK/dist"
  exit 1
fi
say "built $(basename "${sdists[0]}") and $(basename "${wheels[0]}")"

"$PYTHON" -m venv --system-site-packages "$WORK/venv"
VENV_PY=$WORK/venv/bin/python
"$VENV_PY" -m pip install --quiet --no-deps "${wheels[0]}"

# The tests with the files they read (examples/example.kvr, docs/, README.md), in a folder of
# their own.
mkdir -p "$WORK/check/tests"
cp -R "$REPO/tests/python" "$WORK/check/tests/python"
cp -R "$REPO/examples" "$REPO/docs" "$REPO/README.md" "$WORK/check/"
cd "$WORK/check"

"$VENV_PY" - "$WORK/venv" <<'PY'
import sys, sysconfig
from pathlib import Path
import kovarine, kovarine._core, kovarine._engine
site = Path(sysconfig.get_paths()["purelib"]).resolve()
for module in (kovarine, kovarine._core, kovarine._engine):
    where = Path(module.__file__).resolve()
    if not where.is_relative_to(site) or not where.is_relative_to(Path(sys.argv[1]).resolve()):
        sys.exit(f"check_wheel: {module.__name__} comes from {where}, not from the venv's {site}")
for name in ("_core.pyi", "_engine.pyi", "py.typed"):
    if not (Path(kovarine.__file__).parent / name).is_file():
        sys.exit(f"check_wheel: the wheel lacks kovarine/{name}")
print(f"check_wheel: testing kovarine {kovarine.__version__} from {Path(kovarine.__file__).parent}",
      file=sys.stderr)
PY
"$WORK/venv/bin/kovarine" --version >/dev/null

"$VENV_PY" -m pytest -p no:cacheprovider -q --rootdir "$WORK/check" "$WORK/check/tests/python"
