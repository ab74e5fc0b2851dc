#!/usr/bin/env bash
# Times orvik_fs_discover against fd and rg --files with the same threads and
# ignore settings, and orvik_fs_glob against fd --glob, on the corpus of the
# search benchmark (copied from real source trees on this machine), in one run:
#   bench/fs_discover/run.sh [BUILD_DIR]    (default build/release)
# Every side runs as a process and prints its paths (warm cache, the commands
# timed in turn round after round, see interleave.py);
# the ratio is orvik / peer, so below 1.0 means faster than the peer
# (wall-clock medians; cpu is user + system, which matters on a busy machine).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$src/bench/fs_bench.sh"
fs_bench_build fs_discover "${1:-}"
fd=$(command -v fd || command -v fdfind)

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
fs_bench_corpus "$corpus"
# fd 8.6 honours .gitignore only inside a repository: make the corpus one (the
# library drops the ".git" folder and reads its empty exclude file).
git init -q "$corpus"
files=$(find "$corpus" -path "$corpus/.git" -prune -o -type f -print | wc -l)
folders=$(find "$corpus" -path "$corpus/.git" -prune -o -type d -print | wc -l)
echo "corpus: $files files in $folders folders (warm cache), $(nproc) logical processors"

# The library's walk: hidden entries, no global ignore file, .gitignore without
# a repository, ".git" dropped, links not followed, depth 65.
fd_common=(-H --no-global-ignore-file -E .git -t f --max-depth 65)
rg_common=(--files --hidden --no-ignore-global --no-require-git --no-config --max-depth 65 -g '!.git')
big='"maxItems":100000000'

compare() {
  python3 "$here/interleave.py" "$@"
}

count() { "$@" 2>/dev/null | wc -l; }
echo "files listed: orvik $(count "$host" "$lib" discover "$corpus" "{$big}")," \
  "fd $(count "$fd" "${fd_common[@]}" . "$corpus"), rg $(count rg "${rg_common[@]}" "$corpus")"

for t in 1 4 8; do
  compare "discover, $t thread(s)" 15 \
    "orvik=$host $lib discover $corpus '{$big,\"threads\":$t}'" \
    "fd=$fd ${fd_common[*]} -j $t . $corpus" \
    "rg --files=rg ${rg_common[*]} -j $t $corpus"
done
compare "discover, threads null" 15 \
  "orvik=$host $lib discover $corpus '{$big}'" \
  "fd (8)=$fd ${fd_common[*]} -j 8 . $corpus"

for pattern in '*.h' '*.py'; do
  echo "glob $pattern: orvik $(count "$host" "$lib" glob "$corpus" "$pattern" "{$big}")," \
    "fd $(count "$fd" "${fd_common[@]}" --glob "$pattern" "$corpus")"
  compare "glob $pattern (orvik: 1 thread)" 15 \
    "orvik=$host $lib glob $corpus '$pattern' '{$big}'" \
    "fd -j1=$fd ${fd_common[*]} -j 1 --glob '$pattern' $corpus" \
    "fd -j8=$fd ${fd_common[*]} -j 8 --glob '$pattern' $corpus"
done

# The same trees eight times over (hard links, so it costs no space), where the
# walk itself outweighs starting a process.
large="$corpus/.large"
mkdir "$large"
for i in 1 2 3 4 5 6 7 8; do
  for tree in include python3.11 perl5; do
    [ -d "$corpus/$tree" ] && cp -al "$corpus/$tree" "$large/$tree-$i"
  done
done
cp "$corpus/.gitignore" "$large/"
git init -q "$large"
echo
echo "large corpus: $(find "$large" -path "$large/.git" -prune -o -type f -print | wc -l) files;" \
  "listed: orvik $(count "$host" "$lib" discover "$large" "{$big}"), fd $(count "$fd" "${fd_common[@]}" . "$large")"
for t in 1 8; do
  compare "large, discover, $t thread(s)" 7 \
    "orvik=$host $lib discover $large '{$big,\"threads\":$t}'" \
    "fd=$fd ${fd_common[*]} -j $t . $large" \
    "rg --files=rg ${rg_common[*]} -j $t $large"
done
compare "large, glob *.h (orvik: 1 thread)" 7 \
  "orvik=$host $lib glob $large '*.h' '{$big}'" \
  "fd -j1=$fd ${fd_common[*]} -j 1 --glob '*.h' $large" \
  "fd -j8=$fd ${fd_common[*]} -j 8 --glob '*.h' $large"
