#!/usr/bin/env bash
# File discovery, glob listing and file diff through the library's C exports.
set -euo pipefail
lib="$ORVIK_BUILD/src/fs_native/liborvik_fs_native.so"
host="$ORVIK_BUILD/tests/fs_native/support/fs_discover_host"
ws="$ORVIK_DEMO_TMP/discover-workspace"
mkdir -p "$ws/src/util" "$ws/build" "$ws/.git" "$ws/docs"
printf 'fn main() {\n    run();\n}\n' > "$ws/src/main.rs"
printf 'pub fn run() {}\n' > "$ws/src/util/run.rs"
printf '# Guide\n' > "$ws/docs/Guide.md"
printf 'binary\n' > "$ws/build/app"
printf 'build/\n' > "$ws/.gitignore"
printf '[core]\n' > "$ws/.git/config"
ln -s "$ws/src" "$ws/src-link"
touch -d '1965-03-01 12:00:00 UTC' "$ws/docs/Guide.md"

pretty() { python3 -m json.tool; }
echo "workspace: src/main.rs, src/util/run.rs, docs/Guide.md (dated 1965), build/app (ignored), .git/config, src-link (a link)"
echo
echo "discover, four walk threads: sorted by bytes, links and .git never listed, 1965 reads as 0:"
"$host" "$lib" discover "$ws" '{"threads":4}' | pretty
echo
echo "discover with a budget of two files:"
"$host" "$lib" discover "$ws" '{"maxItems":2}' |
  python3 -c 'import json,sys; r=json.load(sys.stdin); print("  items:", [i["relativePath"] for i in r["items"]], " truncated:", r["truncated"], " reason:", r["reason"])'
echo
echo "glob 'src\\*.rs' (a backslash stands for '/', and '*' crosses folders):"
"$host" "$lib" glob "$ws" 'src\*.rs' | pretty
echo
echo "glob '*.MD' is case-sensitive, so it lists nothing:"
"$host" "$lib" glob "$ws" '*.MD'
echo

printf 'one\ntwo\nthree\nfour\n' > "$ws/docs/old.txt"
printf 'one\n2\nthree\nfour\nfive' > "$ws/docs/new.txt"
echo "diff docs/old.txt docs/new.txt (the new file has no final line break), as unified text:"
(cd "$ws" && "$host" "$lib" diff docs/old.txt docs/new.txt '{"contextLines":1}') |
  python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["diff"], end=""); print("  truncated:", r["truncated"], " leftBytes:", r["leftBytes"], " rightBytes:", r["rightBytes"])'
echo
echo "the same diff confined to the root, with a file outside it: the call returns -1:"
"$host" "$lib" diff "$ws/docs/old.txt" /etc/hostname "{\"root\":\"$ws\"}" || true
