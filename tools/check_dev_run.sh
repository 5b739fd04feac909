#!/usr/bin/env bash
# `./dev run` from a folder outside the checkout: the command starts in that folder and sees it,
# and it sees the paths on its command line (relative ones that leave the folder, absolute ones,
# --option=PATH), so that what it writes lands there on the host. Runs on the host, since it
# calls ./dev (.ci/run runs it once the build exists; each call takes a few seconds).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kovarine-dev-run.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { printf 'check_dev_run: %s\n' "$*" >&2; exit 1; }

mkdir -p "$WORK/here" "$WORK/models" "$WORK/results"
cp "$REPO/examples/example.kvr" "$WORK/models/model.kvr"
cd "$WORK/here"

where=$("$REPO/dev" run pwd)
[ "$where" = "$WORK/here" ] || fail "the command started in $where, not in $WORK/here"

"$REPO/dev" run kovarine check ../models/model.kvr >"$WORK/check.txt" ||
  fail "kovarine check ../models/model.kvr failed: $(cat "$WORK/check.txt")"
[ "$(cat "$WORK/check.txt")" = "../models/model.kvr: ok" ] || fail "check said: $(cat "$WORK/check.txt")"

"$REPO/dev" run python3 -c 'import numpy as np; np.save("spikes.npy", np.ones((3, 5, 2), np.float32))'
[ -f spikes.npy ] || fail "a file written in the current folder is not on the host"

"$REPO/dev" run kovarine run "$WORK/models/model.kvr" spikes.npy --output="$WORK/results/out.npy" \
  --plot "$WORK/results/raster.png" >"$WORK/run.txt"
[ -f "$WORK/results/out.npy" ] || fail "--output=ABSOLUTE did not reach the host"
[ -f "$WORK/results/raster.png" ] || fail "--plot ABSOLUTE did not reach the host"
grep -q '^3 samples in 1 chunk(s)' "$WORK/run.txt" || fail "kovarine run said: $(cat "$WORK/run.txt")"
printf 'check_dev_run: ./dev run works from %s on its own files and on paths outside it\n' "$WORK/here"
