#!/usr/bin/env bash
# The tool-server relay against a plain pipe through cat, and the broker's
# start-up to its ready line against a bare fork and exec, in one run (as root,
# or as an ordinary user with a subordinate id range):
#   bench/broker/run.sh [BUILD_DIR] [MIB] [RUNS]   (default build/release, 1024, 5)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="${1:-$src/build/release}"
cmake --build "$build" --target orvik-sandbox-broker broker_bench broker_bench_writer >/dev/null
"$build/bench/broker/broker_bench" "${2:-1024}" "${3:-5}"
