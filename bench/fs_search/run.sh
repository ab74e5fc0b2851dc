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
peak="$build/bench/fs_search/fs_peak"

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
# load hit both alike; medians of wall-clock and CPU time, and the larger
# peak resident memory of each side.
#   run_case NAME ROOT ROUNDS QUERY OPTIONS [RG_ARGS...]
run_case() {
  local name="$1" root="$2" rounds="$3" query="$4" opts="$5"; shift 5
  python3 - "$name" "$host" "$lib" "$root" "$rounds" "$query" "$opts" "$peak" "${rg_common[@]}" "$@" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
name, host, lib, root, rounds, query, opts, peak, *rg_args = sys.argv[1:]
ours = [host, lib, root, query, opts]
peer = ["rg", *rg_args, "--", query, root]
peak_file = tempfile.NamedTemporaryFile(prefix="fs-peak-")
def run(cmd, out=subprocess.DEVNULL):
    t = time.perf_counter()
    p = subprocess.Popen([peak, peak_file.name, *cmd], stdout=out, stderr=subprocess.DEVNULL)
    _, _, ru = os.wait4(p.pid, 0)
    with open(peak_file.name) as f:
        kib = int(f.read() or 0)
    return time.perf_counter() - t, ru.ru_utime + ru.ru_stime, kib
found_ours = subprocess.run(ours, capture_output=True, text=True).stdout.strip()
found_rg = len(subprocess.run(peer, capture_output=True, text=True).stdout.splitlines())
n = int(rounds)
for _ in range(min(2, n)):
    run(ours); run(peer)
o, g = [], []
for _ in range(n):
    o.append(run(ours)); g.append(run(peer))
ow, oc = statistics.median(x[0] for x in o), statistics.median(x[1] for x in o)
gw, gc = statistics.median(x[0] for x in g), statistics.median(x[1] for x in g)
om, gm = max(x[2] for x in o) / 1024, max(x[2] for x in g) / 1024
print(f"{name:<26} orvik {ow*1000:7.1f} ms (cpu {oc*1000:6.1f}, peak {om:6.1f} MiB)"
      f"   rg -j1 {gw*1000:7.1f} ms (cpu {gc*1000:6.1f}, peak {gm:6.1f} MiB)"
      f"   ratio {ow/gw:4.2f}   [matches, reason: orvik {found_ours}; rg lines {found_rg}]")
PY
}

run_case "rare literal" "$corpus" 15 "PyUnicode_AsUTF8AndSize" '{}' -F
run_case "case-insensitive literal" "$corpus" 15 "pthread_MUTEX_timedlock" '{"caseSensitive":false}' -F -i
run_case "regular expression" "$corpus" 15 '\w+_MAX_[A-Z]+\s*=' '{"regex":true}'

# UTF-16 files (found by their byte-order mark): a text file made from the
# corpus's headers, and a 2 GiB sparse file that is a mark and then a hole,
# searched with the tightest time budget.
utf16="$(mktemp -d)"
trap 'rm -rf "$corpus" "$utf16"' EXIT
mkdir "$utf16/text" "$utf16/sparse"
find "$corpus/include" -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c $((24 << 20)) \
  | iconv -f UTF-8 -t UTF-16 -c > "$utf16/text/headers.txt" 2>/dev/null || true
printf '\xFF\xFE' > "$utf16/sparse/sparse.txt"
truncate -s 2G "$utf16/sparse/sparse.txt"
echo "UTF-16: text $(($(stat -c %s "$utf16/text/headers.txt") / 1048576)) MiB; sparse 2 GiB"
run_case "UTF-16 text, rare literal" "$utf16/text" 15 "pthread_mutex_timedlock" '{}' -F
run_case "UTF-16 sparse, 1 ms budget" "$utf16/sparse" 5 "hit" '{"maxElapsedMs":1}' -F
