#!/usr/bin/env bash
# Builds kovarine's sdist and wheel with `python3 -m build` (the wheel from the sdist), makes the
# wheel self-contained with `auditwheel repair` (libdeflate and the C++ runtime are linked in
# statically; simdutf, a shared library, is copied into kovarine.libs/), checks that its modules
# need nothing from the system but the C library and that they load simdutf from the wheel,
# installs it into a fresh virtual environment without the system's site packages and runs the
# Python test suite against the installed package, from a folder outside the checkout.
#
# Run it where the build tools are (the build root): ./dev run tools/check_wheel.sh
# There is no network: the build uses the installed scikit-build-core (--no-isolation), and the
# test suite's own dependencies (numpy, pytest, hypothesis, torch, ...: TEST_DEPENDENCIES below,
# with what they require) are the build root's, linked into the environment by
# tools/link_test_deps.py; nothing else of the system's site packages is visible there.
#
# Settings (environment; through ./dev: ./dev run env OUT=dist tools/check_wheel.sh): PYTHON
# (default python3), KEEP_WORK=1 keeps the scratch folder, OUT=DIR also copies the repaired wheel
# and the sdist there, PLATFORM=TAG repairs to that tag instead of the oldest the symbols allow,
# KOVARINE_TEST_WORKERS=N runs the suite on N processes at most (default: one per CPU), as many
# as KOVARINE_TEST_MEMORY_GIB holds (default: the memory available).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
PYTHON=${PYTHON:-python3}
OUT=${OUT:+$(realpath -m "$OUT")}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kovarine-wheel.XXXXXX")
if [ "${KEEP_WORK:-0}" != 1 ]; then trap 'rm -rf "$WORK"' EXIT; fi
say() { printf 'check_wheel: %s\n' "$*" >&2; }
TEST_DEPENDENCIES=(numpy pytest pytest-xdist hypothesis torch snntorch nir nirtorch h5py scikit-learn
  distributed tqdm matplotlib mypy mkdocs norse sinabs spikingjelly rockpool tonic)
# The wheel's tag: by default the oldest manylinux policy that its glibc symbols allow (the C++
# runtime is linked in; see KOVARINE_STATIC_CXX_RUNTIME in CMakeLists.txt).
PLATFORM=${PLATFORM:-}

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

# ---- self-contained: auditwheel -------------------------------------------------------------
"$PYTHON" -m auditwheel show "${wheels[0]}" >"$WORK/show-built.txt" 2>&1 || {
  cat "$WORK/show-built.txt" >&2
  say "auditwheel show FAILED on the built wheel"
  exit 1
}
# The most widely usable tag that the wheel's symbols allow, as `auditwheel show` names it: before
# the repair the wheel is consistent only with linux_x86_64 (simdutf is outside it), and the
# symbols "constrain" the tag; after it, the wheel is consistent with that tag.
consistent_tag() {
  local shown
  shown=$(tr '\n' ' ' <"$1" | tr -s ' ')
  case $shown in
    *"constrains the platform tag to"*) sed -n 's/.*constrains the platform tag to "\([^"]*\)".*/\1/p' <<<"$shown" ;;
    *) sed -n 's/.*following platform tag: "\([^"]*\)".*/\1/p' <<<"$shown" ;;
  esac
}
if [ -z "$PLATFORM" ]; then
  PLATFORM=$(consistent_tag "$WORK/show-built.txt")
  case $PLATFORM in
    manylinux_*) ;;
    *)
      cat "$WORK/show-built.txt" >&2
      say "the wheel fits no manylinux policy (tag '$PLATFORM'): auditwheel cannot repair it"
      exit 1
      ;;
  esac
fi
"$PYTHON" -m auditwheel repair --plat "$PLATFORM" --wheel-dir "$WORK/wheelhouse" \
  "${wheels[0]}" >"$WORK/repair.txt" 2>&1 || {
  cat "$WORK/show-built.txt" "$WORK/repair.txt" >&2
  say "auditwheel repair --plat $PLATFORM FAILED"
  exit 1
}
repaired=("$WORK"/wheelhouse/kovarine-*.whl)
"$PYTHON" -m auditwheel show "${repaired[0]}" >"$WORK/show-repaired.txt" 2>&1
"$PYTHON" - "${repaired[0]}" "$WORK/show-repaired.txt" <<'PY'
import re, sys, zipfile
from pathlib import Path
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

wheel, shown = Path(sys.argv[1]), Path(sys.argv[2]).read_text()
names = zipfile.ZipFile(wheel).namelist()
bundled = [name for name in names if name.startswith("kovarine.libs/") and not name.endswith("/")]
if not any("simdutf" in name for name in bundled):
    sys.exit(f"check_wheel: the repaired wheel carries no simdutf: {bundled}")
if any("deflate" in name for name in bundled):
    sys.exit(f"check_wheel: libdeflate is bundled as a shared library, not linked in: {bundled}")
# What the modules still need from the system: the C library, nothing else.
allowed = re.compile(r"lib(c|m|pthread|dl|rt)\.so\.\d+|ld-linux-x86-64\.so\.2")
with zipfile.ZipFile(wheel) as archive:
    for name in names:
        if re.fullmatch(r"kovarine/_(core|engine)\..*\.so", name):
            with archive.open(name) as data:
                elf = ELFFile(__import__("io").BytesIO(data.read()))
                section = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
                needed = [tag.needed for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
            outside = [lib for lib in needed if not allowed.fullmatch(lib)
                       and not any(lib in bundled_name for bundled_name in bundled)]
            if outside:
                sys.exit(f"check_wheel: {name} needs {outside} from outside the wheel")
            if any("deflate" in lib for lib in needed):
                sys.exit(f"check_wheel: {name} loads libdeflate instead of carrying it")
print(f"check_wheel: {wheel.name} ({wheel.stat().st_size / 1e6:.1f} MB) carries "
      f"{', '.join(Path(name).name for name in bundled)}", file=sys.stderr)
PY
say "auditwheel: $(basename "${repaired[0]}") is consistent with $(consistent_tag "$WORK/show-repaired.txt")"
if [ -n "${OUT:-}" ]; then
  mkdir -p "$OUT"
  cp "${repaired[0]}" "${sdists[0]}" "$OUT/"
fi

# ---- installed into a virtual environment of its own ------------------------------------------
"$PYTHON" -m venv "$WORK/venv"
VENV_PY=$WORK/venv/bin/python
"$VENV_PY" -m pip install --quiet --no-deps "${repaired[0]}"
"$PYTHON" "$REPO/tools/link_test_deps.py" "$WORK/test-deps" "${TEST_DEPENDENCIES[@]}" \
  >"$WORK/test-deps.txt"
"$VENV_PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' >"$WORK/site.txt"
printf '%s\n' "$WORK/test-deps" >"$(cat "$WORK/site.txt")/kovarine-test-dependencies.pth"
say "linked $(wc -l <"$WORK/test-deps.txt") distributions for the tests: $(tr '\n' ' ' <"$WORK/test-deps.txt")"

# The tests with the files they read (examples/example.kvr, docs/, mkdocs.yml, README.md), in a
# folder of their own.
mkdir -p "$WORK/check/tests"
cp -R "$REPO/tests/python" "$WORK/check/tests/python"
# pyproject.toml for the suite's own pytest settings (the soak is left to the debug interpreter).
cp -R "$REPO/examples" "$REPO/docs" "$REPO/README.md" "$REPO/mkdocs.yml" "$REPO/pyproject.toml" \
  "$WORK/check/"
cd "$WORK/check"

"$VENV_PY" - "$WORK/venv" <<'PY'
import sys, sysconfig
from pathlib import Path
import kovarine, kovarine._core, kovarine._engine
venv = Path(sys.argv[1]).resolve()
if any("dist-packages" in path for path in sys.path):
    sys.exit(f"check_wheel: the environment sees the system's site packages: {sys.path}")
site = Path(sysconfig.get_paths()["purelib"]).resolve()
for module in (kovarine, kovarine._core, kovarine._engine):
    where = Path(module.__file__).resolve()
    if not where.is_relative_to(site) or not where.is_relative_to(venv):
        sys.exit(f"check_wheel: {module.__name__} comes from {where}, not from the venv's {site}")
for name in ("_core.pyi", "_engine.pyi", "py.typed", "_docs/errors/E0007.md"):
    if not (Path(kovarine.__file__).parent / name).is_file():
        sys.exit(f"check_wheel: the wheel lacks kovarine/{name}")
# The libraries the modules loaded: simdutf from the wheel, no libdeflate at all.
maps = Path("/proc/self/maps").read_text()
libraries = {line.split()[-1] for line in maps.splitlines() if ".so" in line}
simdutf = [path for path in libraries if "simdutf" in path]
if not simdutf or not all(Path(path).resolve().is_relative_to(site) for path in simdutf):
    sys.exit(f"check_wheel: simdutf is loaded from {simdutf}, not from the wheel")
if any("deflate" in path for path in libraries):
    sys.exit(f"check_wheel: a libdeflate library is loaded: {sorted(libraries)}")
print(f"check_wheel: testing kovarine {kovarine.__version__} from {Path(kovarine.__file__).parent}",
      file=sys.stderr)
PY
"$WORK/venv/bin/kovarine" --version >/dev/null
"$WORK/venv/bin/kovarine" explain E0007 | head -n 1 | grep -qx '# E0007: weight shape mismatch'

# Spread over the CPUs and the memory the check may use (about 2 GiB a process), as ./dev test
# spreads its suites.
WORKERS=${KOVARINE_TEST_WORKERS:-$(nproc)}
MEMORY=${KOVARINE_TEST_MEMORY_GIB:-$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)}
[ $((MEMORY / 2)) -lt "$WORKERS" ] && WORKERS=$((MEMORY / 2))
PARALLEL=()
[ "$WORKERS" -gt 1 ] && PARALLEL=(-n "$WORKERS")
"$VENV_PY" -m pytest -p no:cacheprovider -q "${PARALLEL[@]}" --rootdir "$WORK/check" "$WORK/check/tests/python"
