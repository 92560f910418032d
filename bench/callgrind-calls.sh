#!/usr/bin/env bash
# Instructions the gateway spends per small non-streamed call, counted by callgrind: the same
# figure whatever else the machine does, so before and after of a change compare on a busy
# machine too.
#
# Usage: bench/callgrind-calls.sh [GATEWAY] [CALLS] [BASE_PORT] [CPUS]
#   (defaults build-rel/corvane, 2000, 22000, 0-2)
#
# An nginx on BASE_PORT answers every POST with a fixed 350-byte chat completion; the gateway
# (under valgrind, data in a fresh folder, passive verification on) listens on BASE_PORT+2
# with one channel to it. One keep-alive connection sends 200 calls to warm up, the counters
# are zeroed, CALLS more calls follow and the counters are dumped. Prints the instructions per
# call of the event loops (the relay and its bookkeeping), of the delayed-save threads (their
# share depends on how long the run takes, so under valgrind it is far above a real run's)
# and of the record functions, then each save's count and instructions per save. Everything
# listens and connects on 127.0.0.1 only.
set -euo pipefail
gw=$(readlink -f "${1:-build-rel/corvane}")
calls=${2:-2000}
base=${3:-22000}
cpus=${4:-0-2}
d=$(mktemp -d /tmp/corvane-callgrind.XXXXXX)
chmod 755 "$d"
mkdir -p "$d/up/conf" "$d/up/logs" "$d/up/tmp" "$d/answers" "$d/gw"
chmod 755 "$d/answers"
printf '%s' '{"id":"chatcmpl-bench","object":"chat.completion","created":1765000000,"model":"bench-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the relay benchmark: a short answer of a few words.","refusal":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":14,"total_tokens":26},"system_fingerprint":null}' >"$d/answers/chat.json"
cat >"$d/up/conf/nginx.conf" <<E
daemon off; worker_processes 1; pid logs/nginx.pid; error_log logs/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path tmp/cb; proxy_temp_path tmp/p; fastcgi_temp_path tmp/f; uwsgi_temp_path tmp/u; scgi_temp_path tmp/s;
  access_log off; types { application/json json; } keepalive_requests 1000000;
  server { listen 127.0.0.1:$base; root $d/answers; location /v1/ { error_page 405 =200 /chat.json; return 405; } }
}
E
gp=$((base + 2))
cat >"$d/gw/config.json" <<E
{"port": $gp, "auto_fetch_models": false, "verify": {"passive": true},
 "channels": [{"name": "bench", "kind": "openai", "base_url": "http://127.0.0.1:$base", "api_key": "k", "models": ["bench-model"], "enabled": true, "priority": 2}]}
E
cat >"$d/calls.py" <<'E'
import http.client, json, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
body = json.dumps({"model": "bench-model", "messages": [{"role": "user", "content": "Say hello to the relay benchmark."}]})
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(n):
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("answer %d" % answer.status)
E
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$d"
}
trap cleanup EXIT
taskset -c "$cpus" nginx -p "$d/up" -c conf/nginx.conf -e logs/error.log &
pids+=($!)
taskset -c "$cpus" valgrind --tool=callgrind --callgrind-out-file="$d/cg.out" "$gw" -data-dir "$d/gw" >"$d/gw/stdout" 2>&1 &
vg=$!
pids+=($vg)
for _ in $(seq 600); do grep -q "http://127.0.0.1:$gp/" "$d/gw/stdout" 2>/dev/null && break; sleep 0.1; done
taskset -c "$cpus" python3 "$d/calls.py" "$gp" 200
callgrind_control -z "$vg" >/dev/null 2>&1
taskset -c "$cpus" python3 "$d/calls.py" "$gp" "$calls"
callgrind_control -d "$vg" >/dev/null 2>&1
for _ in $(seq 100); do [ -s "$d/cg.out.1" ] && break; sleep 0.1; done
callgrind_annotate --inclusive=yes --threshold=100 "$d/cg.out.1" 2>/dev/null | awk -v n="$calls" '
  function per(s) { gsub(",", "", s); return s / n }
  /PROGRAM TOTALS/ { printf "%-44s %9.0f\n", "whole process", per($1) }
  /EventLoops::start/ { printf "%-44s %9.0f\n", "event loops (relay and bookkeeping)", per($1) }
  /CoalescingTimer::run\(\)/ { printf "%-44s %9.0f\n", "delayed saves (longer under valgrind)", per($1) }
  # the body of the coroutine: the first, largest, of its entries
  /App::relayJSON\(corvane::gateway::App::relayJSON\(/ && !seen++ {
    printf "%-44s %9.0f\n", "relayJSON, its awaited coroutines aside", per($1) }
  / \?\?\?:corvane::(common::logf|common::logLine|gateway::callLogLine|records::Stats::Record|common::localDate|gateway::App::recordDetail|verify::VerifyEngine::Record|records::LogRing::Push|records::callHistory::push)[\[(]/ {
    match($0, /corvane::[a-zA-Z:]+/); printf "  %-42s %9.0f\n", substr($0, RSTART + 9, RLENGTH - 9), per($1) }'
callgrind_annotate --inclusive=yes --tree=calling --threshold=100 "$d/cg.out.1" 2>/dev/null |
  awk '/>   \?\?\?:corvane::records::(callHistory::save|detailStore::save|Stats::Save)/ && !seen[$0]++ {
    cost = $1; gsub(",", "", cost); match($0, /corvane::records::[a-zA-Z:]+/); name = substr($0, RSTART + 18, RLENGTH - 18)
    match($0, /\(([0-9,]+)x\)/); times = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", times)
    printf "%-24s %3d saves, %11.0f instructions each\n", name, times, cost / times }'
