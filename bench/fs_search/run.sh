#!/usr/bin/env bash
# Times orvik_fs_search against `rg -j1` with the same ignore settings on a
# corpus copied from real source trees on this machine, in one run:
#   bench/fs_search/run.sh [BUILD_DIR]    (default build/release)
# Both sides run as processes (hyperfine, warm cache); the ratio is
# orvik / rg, so below 1.0 means faster than ripgrep.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="${1:-$src/build/release}"
cmake --build "$build" --target orvik_fs_native fs_search_bench >/dev/null
lib="$build/src/fs_native/liborvik_fs_native.so"
host="$build/bench/fs_search/fs_search_bench"

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
for tree in /usr/include /usr/lib/python3.11 /usr/share/perl5; do
  [ -d "$tree" ] && cp -r --no-preserve=mode "$tree" "$corpus/$(basename "$tree")" 2>/dev/null || true
done
find "$corpus" -type l -delete
# A few ignore files, so both sides do real ignore matching.
printf '__pycache__/\n*.pyc\ntest/\n' > "$corpus/.gitignore"
printf '*.orig\nidlelib/\n' > "$corpus/python3.11/.gitignore"
printf 'linux/\n!linux/kernel.h\n' > "$corpus/include/.ignore"
files=$(find "$corpus" -type f | wc -l)
bytes=$(du -sb "$corpus" | cut -f1)
echo "corpus: $files files, $((bytes / 1048576)) MiB (warm cache)"

# Same settings as the library's walk: hidden files, no global ignore file,
# .gitignore without a repository, links not followed, depth 65, one thread.
rg_common=(-j1 --hidden --no-ignore-global --no-require-git --no-config -n --max-depth 65)

run_case() {
  local name="$1" query="$2" opts="$3"; shift 3
  local rg_args=("$@")
  local ours rgc
  ours=$("$host" "$lib" "$corpus" "$query" "$opts")
  rgc=$(rg "${rg_common[@]}" "${rg_args[@]}" -- "$query" "$corpus" | wc -l || true)
  local json; json="$(mktemp)"
  hyperfine -N -w 3 -r 15 --export-json "$json" \
    -n orvik "$host $lib $corpus '$query' '$opts'" \
    -n rg "rg ${rg_common[*]} ${rg_args[*]} -- '$query' $corpus" >/dev/null
  python3 - "$json" "$name" "$ours" "$rgc" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
o, g = r["orvik"]["median"], r["rg"]["median"]
print(f"{sys.argv[2]:<28} orvik {o*1000:8.1f} ms   rg -j1 {g*1000:8.1f} ms   ratio {o/g:5.2f}"
      f"   (matches, reason: orvik {sys.argv[3]}; rg lines {sys.argv[4]})")
PY
  rm -f "$json"
}

run_case "rare literal" "PyUnicode_AsUTF8AndSize" '{}' -F
run_case "case-insensitive literal" "pthread_MUTEX_timedlock" '{"caseSensitive":false}' -F -i
run_case "regular expression" '\w+_MAX_[A-Z]+\s*=' '{"regex":true}'
