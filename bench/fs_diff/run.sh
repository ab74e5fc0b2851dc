#!/usr/bin/env bash
# Times orvik_fs_diff against `git diff --no-index` on two files of just under
# 4 MiB with scattered edits, in one run:
#   bench/fs_diff/run.sh [BUILD_DIR]    (default build/release)
# Both run as processes (warm cache, timed in turn round after round, see
# ../fs_discover/interleave.py); the ratio is orvik / git, so
# below 1.0 means faster than git (wall-clock medians; cpu is user + system). The library renders the whole script but
# stops writing text at its 64 KiB output budget; git writes all of it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$src/bench/fs_bench.sh"
fs_bench_build fs_diff "${1:-}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

compare() {
  local name="$1" dir="$2"
  python3 "$here/../fs_discover/interleave.py" "$name" 15 \
    "orvik=$host $lib $dir/left.txt $dir/right.txt" \
    "git diff --no-index=git diff --no-index --no-color -U3 $dir/left.txt $dir/right.txt"
}

for rate in 1 10 50; do
  python3 "$here/make_pair.py" "$work/r$rate" "$rate"
  lines=$(wc -l < "$work/r$rate/left.txt")
  changed=$(git diff --no-index --no-color -U0 "$work/r$rate/left.txt" "$work/r$rate/right.txt" | grep -c '^[-+][^-+]' || true)
  compare "4 MiB, $lines lines, $changed lines changed" "$work/r$rate"
done
