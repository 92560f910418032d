#!/usr/bin/env bash
# Start-up to a served /api/status and idle resident memory of the headless gateway.
#
# Usage: bench/startup.sh [GATEWAY]   (default build/corvane)
#
# Builds bench/startup_probe into build-bench/tools, which starts the gateway STARTUP_RUNS
# times (default 5) on a free port of 127.0.0.1, times each start from the fork to the first
# answer 200 to GET /api/status, reads VmRSS after STARTUP_IDLE seconds of idling (default
# 2) and stops it. Prints one JSON line ({"startup": ...}, which bench/run.sh adds to its
# raw results and report) on stdout and a summary on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/corvane}
runs=${STARTUP_RUNS:-5}
idle=${STARTUP_IDLE:-2}

cmake -S bench -B build-bench/tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/tools --target startup_probe >/dev/null
line=$(build-bench/tools/startup_probe -bin "$bin" -runs "$runs" -idle "$idle")
printf '%s\n' "$line"
printf '%s\n' "$line" | sed -E 's/.*"ms":\[([^]]*)\],"median_ms":([0-9.]+),"idle_rss_mib":\[[^]]*\],"median_idle_rss_mib":([0-9.]+).*/[startup] to a served \/api\/status: \1 ms (median \2 ms); idle resident memory \3 MiB (median)/' >&2
