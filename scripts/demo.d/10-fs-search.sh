#!/usr/bin/env bash
# Workspace search through the library's C export, from a small host program.
set -euo pipefail
lib="$ORVIK_BUILD/src/fs_native/liborvik_fs_native.so"
host="$ORVIK_BUILD/tests/fs_native/support/fs_search_host"
ws="$ORVIK_DEMO_TMP/search-workspace"
mkdir -p "$ws/src" "$ws/build" "$ws/.git" "$ws/notes"
printf 'fn main() {\n    // TODO: read the config\n    run();\n}\n' > "$ws/src/main.rs"
printf 'TODO: generated, ignored by .gitignore\n' > "$ws/build/out.txt"
printf 'build/\n' > "$ws/.gitignore"
printf 'todo: inside .git, never searched\n' > "$ws/.git/config"
printf 'Meeting\nTodo: write the release notes\nDone\n' > "$ws/notes/plan.md"

echo "workspace: src/main.rs, notes/plan.md, build/out.txt (ignored), .git/config"
echo
echo "search 'todo', case-insensitive, one line of context:"
"$host" "$lib" search "$ws" todo '{"caseSensitive":false,"contextLines":1}' | python3 -m json.tool
echo
echo "search the regular expression 'r\\w+\\(\\)' in *.rs files only:"
"$host" "$lib" search "$ws" 'r\w+\(\)' '{"regex":true,"includeGlob":"*.rs"}' | python3 -m json.tool
echo
echo "with includeIgnored, build/ and .git are searched too (paths only):"
"$host" "$lib" search "$ws" todo '{"caseSensitive":false,"includeIgnored":true}' |
  python3 -c 'import json,sys; [print("  " + m["relativePath"]) for m in json.load(sys.stdin)["matches"]]'
echo
echo "a cap of one match stops the search and says why:"
"$host" "$lib" search "$ws" todo '{"caseSensitive":false,"maxMatches":1}' |
  python3 -c 'import json,sys; r=json.load(sys.stdin); print("  matches:", len(r["matches"]), " truncated:", r["truncated"], " reason:", r["reason"])'

