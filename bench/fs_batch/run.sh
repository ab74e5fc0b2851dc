#!/usr/bin/env bash
# Batch preparation against sha256sum over the same files (the digest alone is
# the peer's whole work; the library also checks paths, validates UTF-8, cuts
# windows and writes JSON), and a watch's write-to-event latency:
#   bench/fs_batch/run.sh [BUILD_DIR]    (default build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$src/bench/fs_bench.sh"
fs_bench_build fs_batch "${1:-}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# 64 files of 128 KiB of source-like text: the whole 8 MiB read budget.
python3 - "$work/files" <<'PY'
import os, random, sys
random.seed(7)
os.makedirs(sys.argv[1])
words = ["int", "return", "value", "const", "auto", "for", "while", "if", "std::string", "count", "é", "данные"]
for i in range(64):
    lines, size = [], 0
    while size < 128 * 1024 - 200:
        line = "    " + " ".join(random.choice(words) for _ in range(random.randint(2, 12))) + ";"
        lines.append(line)
        size += len(line.encode()) + 1
    open(os.path.join(sys.argv[1], f"f{i:02}.cpp"), "w").write("\n".join(lines) + "\n")
PY
mkdir -p "$work/tree"
for d in $(seq 1 200); do mkdir -p "$work/tree/d$((d % 20))/s$d"; done

"$host" "$lib" "$work/files" batch TEXT 15
"$host" "$lib" "$work/files" batch CODE 15
best=""
for _ in $(seq 15); do
  t0=$(date +%s%N); sha256sum "$work/files"/* >/dev/null; t1=$(date +%s%N)
  t=$(( (t1 - t0) / 1000 ))
  [ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
done
printf '%-44s best   %8.3f ms   (a process, same 64 files)\n' "sha256sum" "$(awk -v t="$best" 'BEGIN { print t / 1000 }')"
"$host" "$lib" "$work/tree" watch 50
