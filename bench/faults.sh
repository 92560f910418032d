#!/usr/bin/env bash
# The fault run: many concurrent streams through one gateway while a share of the upstream
# answers go wrong, then a check that nothing broken passed for a whole answer and that
# every call left its record.
#
# On 127.0.0.1 only: starts the fake provider and a fresh gateway whose only channel is the
# fake, then bench/loadgen keeps FAULTS_STREAMS streamed calls going for FAULTS_DURATION
# seconds. Every FAULTS_EVERY-th call of a connection asks the fake to go wrong, the faults
# of FAULTS_LIST taken in turn:
#   close, reset, bad-chunk  the body breaks off halfway (closed, reset, invalid chunking)
#   stall                    the body stops halfway; the channel's time limit ends the call
#   garbage                  bytes that are not HTTP instead of an answer
#   endless-error            a 503 whose body never ends
#   long-line                one 8 MiB line inside an otherwise sound stream
# A sound call must reach the client whole; a broken one must reach it as an error (a
# failure status, or a stream ended without its terminating chunk); the long line must
# pass whole. Afterwards the script compares what the client saw with the gateway's
# statistics and its log, and reads the gateway's descriptors and threads once the calls
# have ended. It prints a summary and writes the raw figures to FAULTS_RAW.
#
# Uses the gateway and the fake from CORVANE_BUILD (default build/, the usual build) and
# builds bench/loadgen into build-bench/tools. Knobs (environment): FAULTS_STREAMS
# (default 300), FAULTS_DURATION (s, default 30), FAULTS_EVERY (default 5: a fifth of the
# calls go wrong), FAULTS_LIST (default all of the above), FAULTS_TIMEOUT_SEC (the
# channel's time limit, default 10), FAULTS_RAW (default bench/results/faults.json).
# Exits non-zero when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

streams=${FAULTS_STREAMS:-300}
duration=${FAULTS_DURATION:-30}
every=${FAULTS_EVERY:-5}
faults=${FAULTS_LIST:-close,reset,stall,bad-chunk,garbage,endless-error,long-line}
timeout_sec=${FAULTS_TIMEOUT_SEC:-10}
raw=${FAULTS_RAW:-bench/results/faults.json}
build=${CORVANE_BUILD:-build}

log() { printf '[faults] %s\n' "$*" >&2; }

for f in "$build/corvane" "$build/tests/fake_upstream"; do
  [ -x "$f" ] || { log "$f is missing: build the project first (see README)"; exit 2; }
done
log "building bench/loadgen"
cmake -S bench -B build-bench/tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/tools --target loadgen >/dev/null
loadgen=$root/build-bench/tools/loadgen

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/corvane-faults.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. bench/lib.sh

"$build/tests/fake_upstream" -port 0 -keep 1 >"$tmp/fake.out" 2>&1 &
fake_pid=$!
pids+=("$fake_pid")
fake_port=$(wait_line "$tmp/fake.out" '^PORT [0-9]+' | awk '{print $2}')

dir=$tmp/gateway
mkdir -p "$dir"
port=$(free_port 18800)
cat >"$dir/config.json" <<EOF
{"port": $port, "auto_fetch_models": false,
 "channels": [{"name": "fake", "kind": "openai", "base_url": "http://127.0.0.1:$fake_port",
               "api_key": "k", "models": ["bench-model"], "enabled": true, "timeout_sec": $timeout_sec}]}
EOF
"$build/corvane" -data-dir "$dir" >"$dir/stdout" 2>&1 &
gw_pid=$!
pids+=("$gw_pid")
wait_line "$dir/stdout" "http://127\.0\.0\.1:$port/" >/dev/null
api=http://127.0.0.1:$port/api

fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# One call first, so that what lives on from the first call (the delayed-save and memory
# threads, one pooled upstream exchange) is in the baseline, and one management call, whose
# worker thread the checks below also have (it ends after 10 s without work).
curl -sf "http://127.0.0.1:$port/v1/chat/completions" -H 'Content-Type: application/json' \
  -d '{"model":"bench-model","stream":true,"messages":[{"role":"user","content":"warm up"}]}' >/dev/null
sleep 1
curl -sf "$api/stats" >/dev/null
fds_before=$(fds "$gw_pid")
threads_before=$(threads "$gw_pid")

log "$streams streams for ${duration}s, every ${every}th call of a connection faulty ($faults)"
"$loadgen" -label faults -port "$port" -c "$streams" -t 2 -warmup 0 -duration "$duration" -timeout 60 -drain 60 \
  -stream -events 200 -faults "$faults" -fault-every "$every" -watch "$gw_pid" >"$tmp/load.json"

# The calls have ended once the gateway's request count stops moving; then its upstream
# connections and threads have had their moment to close.
last=-1
for _ in $(seq 1 60); do
  now=$(curl -sf "$api/stats" | jq '[.by_model[].total.requests] | add')
  [ "$now" = "$last" ] && break
  last=$now
  sleep 1
done
sleep 2
fds_after=$(fds "$gw_pid")
fd_kinds=$(find "/proc/$gw_pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null |
  sed -E 's/^socket:.*/socket/; s/^anon_inode:\[?([a-z]+).*/\1/; s/^pipe:.*/pipe/; s#^/.*#file#' | sort | uniq -c |
  awk '{printf "%s\"%s\":%s", (NR>1?",":""), $2, $1} BEGIN {printf "{"} END {printf "}"}')
threads_after=$(threads "$gw_pid")
curl -sf "$api/stats" >"$tmp/stats.json"
calls_logged=$(grep -c ' -> [0-9]* (' "$dir/corvane.log" || true)
errors_logged=$(grep -c ' -> [^2][0-9]* (' "$dir/corvane.log" || true)
kill -TERM "$gw_pid"
wait "$gw_pid" 2>/dev/null || true
pids=("$fake_pid")
saved_ok=true
for f in "$dir"/*.json; do jq -e . "$f" >/dev/null 2>&1 || { log "$f does not parse"; saved_ok=false; }; done
history_kept=$(jq '.calls | length' "$dir/call_history.json")
# What the kept records say went wrong: the error texts without the channel's URL, counted.
errors_seen=$(jq -c '[.calls[] | select(.err) | (.err | sub("^Post \"[^\"]*\": "; ""))] | group_by(.) |
  map({key: .[0], value: length}) | from_entries' "$dir/call_history.json")
saved_requests=$(jq '[.days[].by_model[].requests] | add // 0' "$dir/stats.json" 2>/dev/null || echo 0)

# Calls made include the warm-up call. The statistics are summed by model: their total
# holds only the calls that reached a channel.
mkdir -p "$(dirname "$raw")"
jq -n --slurpfile load "$tmp/load.json" --slurpfile stats "$tmp/stats.json" \
  --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --arg commit "$(git rev-parse --short HEAD)" \
  --arg cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')" --argjson cores "$(nproc)" \
  --argjson streams "$streams" --argjson duration "$duration" --argjson every "$every" --arg faults "$faults" \
  --argjson timeout "$timeout_sec" --argjson fds_before "$fds_before" --argjson fds_after "$fds_after" --argjson fd_kinds "$fd_kinds" \
  --argjson threads_before "$threads_before" --argjson threads_after "$threads_after" \
  --argjson calls_logged "$calls_logged" --argjson errors_logged "$errors_logged" \
  --argjson history_kept "$history_kept" --argjson errors_seen "$errors_seen" --argjson saved_requests "$saved_requests" --argjson saved_ok "$saved_ok" \
  '{meta: {date: $date, commit: $commit, cpu: $cpu, cores: $cores, streams: $streams, duration_s: $duration,
           fault_every: $every, faults: $faults, channel_timeout_s: $timeout},
    client: {by_request: $load[0].by_request, error_kinds: $load[0].error_kinds},
    calls_made: ([$load[0].by_request[].sent] | add + 1),
    client_errors: ([$load[0].by_request[].errors] | add),
    gateway: {requests_counted: ([$stats[0].by_model[].total.requests] | add),
              errors_counted: ([$stats[0].by_model[].total.errors] | add),
              reached_a_channel: $stats[0].total.requests,
              calls_logged: $calls_logged, error_status_logged: $errors_logged,
              history_kept: $history_kept, errors_in_kept_records: $errors_seen, requests_saved: $saved_requests, files_parse: $saved_ok,
              peak_rss_kb: $load[0].proxy.peak_hwm_kb, peak_threads: $load[0].proxy.peak_threads,
              fds_before: $fds_before, fds_after: $fds_after, fd_kinds_after: $fd_kinds,
              threads_before: $threads_before, threads_after: $threads_after}}' >"$raw"

# The checks: a sound call (and the long line) whole, a broken one an error, and every call
# counted once in the statistics, as an error exactly when the client saw one.
failed=0
check() {
  if jq -e "$2" "$raw" >/dev/null; then log "ok: $1"; else log "FAILED: $1"; failed=1; fi
}
check "every sound call reached the client whole" \
  '.client.by_request | [.clean, (."long-line" // {sent: 0, good: 0})] | all(.good == .sent)'
check "no broken answer reached the client as a whole one" \
  '.client.by_request | to_entries | map(select(.key != "clean" and .key != "long-line")) | all(.value.good == 0)'
check "every call made is counted and logged" \
  '.gateway.requests_counted == .calls_made and .gateway.calls_logged == .calls_made and .gateway.requests_saved == .calls_made'
check "the statistics count as errors exactly the calls the client saw fail" '.gateway.errors_counted == .client_errors'
check "the saved files parse" '.gateway.files_parse'
# The upstream pool may keep up to 8 idle exchanges to the fake for later calls, each with
# three descriptors (its connection and the wake-up pair of its curl multi handle); the
# baseline holds one.
check "no descriptor or thread left behind" \
  '.gateway.fds_after <= .gateway.fds_before + 7 * 3 and .gateway.threads_after <= .gateway.threads_before'
jq . "$raw"
log "raw figures: $raw"
exit "$failed"
