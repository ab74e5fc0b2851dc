#!/usr/bin/env bash
# Times orvik_fs_search against `rg -j1` with the same ignore settings on a
# corpus copied from real source trees on this machine, in one run:
#   bench/fs_search/run.sh [BUILD_DIR]    (default build/release)
# Both sides run as processes, in turn, on a warm cache; the ratio is
# orvik / rg of the wall-clock medians, so below 1.0 is faster than ripgrep.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$src/bench/fs_bench.sh"
fs_bench_build fs_search "${1:-}"

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
fs_bench_corpus "$corpus"
files=$(find "$corpus" -type f | wc -l)
bytes=$(du -sb "$corpus" | cut -f1)
echo "corpus: $files files, $((bytes / 1048576)) MiB (warm cache)"

# Same settings as the library's walk: hidden files, no global ignore file,
# .gitignore without a repository, links not followed, depth 65, one thread.
rg_common=(-j1 --hidden --no-ignore-global --no-require-git --no-config -n --max-depth 65)

# Times both sides in turn, round after round, so that changes in machine
# load hit both alike; medians of wall-clock and CPU time.
run_case() {
  local name="$1" query="$2" opts="$3"; shift 3
  python3 - "$name" "$host" "$lib" "$corpus" "$query" "$opts" "${rg_common[@]}" "$@" <<'PY'
import os, statistics, subprocess, sys, time
name, host, lib, corpus, query, opts, *rg_args = sys.argv[1:]
ours = [host, lib, corpus, query, opts]
peer = ["rg", *rg_args, "--", query, corpus]
def run(cmd, out=subprocess.DEVNULL):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
    _, _, ru = os.wait4(p.pid, 0)
    return time.perf_counter() - t, ru.ru_utime + ru.ru_stime
found_ours = subprocess.run(ours, capture_output=True, text=True).stdout.strip()
found_rg = len(subprocess.run(peer, capture_output=True, text=True).stdout.splitlines())
for _ in range(2):
    run(ours); run(peer)
o, g = [], []
for _ in range(15):
    o.append(run(ours)); g.append(run(peer))
ow, oc = statistics.median(x[0] for x in o), statistics.median(x[1] for x in o)
gw, gc = statistics.median(x[0] for x in g), statistics.median(x[1] for x in g)
print(f"{name:<26} orvik {ow*1000:7.1f} ms (cpu {oc*1000:6.1f})   rg -j1 {gw*1000:7.1f} ms (cpu {gc*1000:6.1f})"
      f"   ratio {ow/gw:4.2f}   [matches, reason: orvik {found_ours}; rg lines {found_rg}]")
PY
}

run_case "rare literal" "PyUnicode_AsUTF8AndSize" '{}' -F
run_case "case-insensitive literal" "pthread_MUTEX_timedlock" '{"caseSensitive":false}' -F -i
run_case "regular expression" '\w+_MAX_[A-Z]+\s*=' '{"regex":true}'
