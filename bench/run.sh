#!/usr/bin/env bash
# The relay benchmark: one command, bench/run.sh.
#
# Installs what it needs (the build dependencies and nginx), builds the Release binaries
# into build-bench/, then, on 127.0.0.1 only, starts the upstreams, nginx as a reverse proxy
# in front of them, and for every Corvane cell a fresh gateway whose only channel is the
# upstream of the cell. For each answer (a small JSON completion, a stream of 200 events, and
# "agent": the ~600 KB request of a coding agent, built by bench/agent_request, answered by a
# stream of 200 events), each concurrency (1, 64, 1000 keep-alive connections; 1 and 8 for
# the agent) and each target (direct to the upstream, through Corvane, through Corvane with
# the privacy shield on, through nginx) bench/loadgen runs a warm-up then a measured window,
# both bounded in time, and reads the CPU time of the relay (nginx: master and workers) and
# of the upstream.
#
# The upstream must not be what is measured. The small answer and the stream come from a
# second nginx (one worker, access log off) serving the fixed answers from files, which
# costs it a few microseconds per answer; the agent cells keep the fake provider, whose
# streamed answers carry the text that the shield restores and which keeps the last request,
# so the run can check that no registered value reached the upstream. nginx as a relay runs
# as in production: one worker per core, its access log on (the gateway writes its request
# log too), upstream keep-alive sized to the highest concurrency.
#
# Every cell runs BENCH_ROUNDS times, the targets interleaved (round 1 of every target, then
# round 2, ...), so that a slow moment of the machine does not fall on one target alone; the
# report gives the median of the rounds. The shield runs with every detector and the 50
# registered values of bench/agent_request, some of which occur in the agent request. Before
# the cells it measures the gateway's start-up and idle memory (bench/startup.sh) and, when
# the agent and the shield are in the run, the masking speed of the privacy benchmark with 50
# values and every detector, the yardstick for the shield's extra time. The target
# "corvane-passive-off" is a gateway with passive verification switched off, for comparison
# with "corvane" (on, the default); it is not in the default list. The raw results go to
# bench/results/relay.jsonl and the Markdown tables into docs/PERFORMANCE.md under "Relay
# benchmark" (only between that section's markers; the rest of the file stays as it is).
#
# The run uses the processors it may run on: under `taskset -c 0,1 bench/run.sh` it measures
# as on a machine of two cores (nginx gets one worker per processor of the set, the gateway
# one loop per processor, and the "others" figures look at those processors only).
#
# Knobs (environment): BENCH_DURATION (s measured per cell, default 10), BENCH_WARMUP
# (s, default 2), BENCH_ROUNDS (default 3), BENCH_LEVELS (default "1 64 1000"),
# BENCH_AGENT_LEVELS (default "1 8"), BENCH_ANSWERS (default "json stream agent"),
# BENCH_TARGETS (default "direct corvane corvane-shield nginx"), BENCH_RAW (raw output
# file), BENCH_DOC (document to update; empty: none), BENCH_SOURCE (commit to measure,
# default HEAD, or "worktree"), BENCH_NICE (priority of the run, default 0),
# BENCH_QUIET_WAIT (s the whole run may wait for a quiet machine, default 60),
# BENCH_NGINX_KEEPALIVE (idle upstream connections per nginx worker, default the highest
# concurrency), BENCH_STARTUP (1: measure the start-up, the default; 0: skip it). The target
# "corvane-hung-first" puts a hung channel before the upstream (not in the default list):
#   BENCH_ANSWERS=stream BENCH_LEVELS=8 BENCH_DURATION=20 BENCH_STARTUP=0 BENCH_ROUNDS=1 \
#   BENCH_TARGETS="corvane corvane-hung-first" BENCH_DOC= bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The processors this run may use (its affinity: `taskset -c 0,1 bench/run.sh` measures as on
# a machine of two cores); nginx gets one worker for each, the gateway its loops.
cores=$(nproc)
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-2}
levels=${BENCH_LEVELS:-"1 64 1000"}
agent_levels=${BENCH_AGENT_LEVELS:-"1 8"}
answers=${BENCH_ANSWERS:-"json stream agent"}
targets=${BENCH_TARGETS:-"direct corvane corvane-shield nginx"}
raw=${BENCH_RAW:-bench/results/relay.jsonl}
doc=${BENCH_DOC-docs/PERFORMANCE.md}
build=build-bench
# Idle upstream connections kept per nginx worker: enough for every client connection.
nginx_keepalive=${BENCH_NGINX_KEEPALIVE:-$(printf '%s\n' $levels $agent_levels | sort -n | tail -1)}
startup=${BENCH_STARTUP:-1}
# The masking speed is the yardstick of the shield's extra time on the agent request.
measure_masking=""
case " $answers " in *" agent "*) case " $targets " in *" corvane-shield "*) measure_masking=1 ;; esac ;; esac

log() { printf '[bench] %s\n' "$*" >&2; }

# ---- what the run needs ----
scripts/install-deps.sh
if ! command -v nginx >/dev/null 2>&1; then
  log "installing nginx"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # The package must not start a system-wide nginx: keep services from starting while it installs.
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nginx >/dev/null ||
    { $sudo_cmd apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nginx >/dev/null; }
  [ -n "$made_policy" ] && $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi

# The gateway and the fake come from a commit (default HEAD, exported with git archive,
# so that edits in progress do not change what is measured) or, with
# BENCH_SOURCE=worktree, from the work tree as it is. The tools come from this bench/.
source=${BENCH_SOURCE:-HEAD}
if [ "$source" = worktree ]; then
  src_dir=$root
  gw_build=$root/$build
  commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  git diff --quiet HEAD -- src tests CMakeLists.txt cmake 2>/dev/null || commit="$commit+uncommitted changes"
else
  rev=$(git rev-parse --verify "$source^{commit}")
  commit=$(git rev-parse --short "$rev")
  # Keyed by what the binaries are built from, so that commits touching only bench/ or
  # docs/ reuse the build.
  key=$(git ls-tree "$rev" -- CMakeLists.txt cmake src tests | git hash-object --stdin | cut -c1-12)
  src_dir=$root/$build/src-$key/src
  gw_build=$root/$build/src-$key/build
  if [ ! -f "$src_dir/.exported" ]; then
    rm -rf "$src_dir"
    mkdir -p "$src_dir"
    git archive "$rev" | tar -x -C "$src_dir"
    touch "$src_dir/.exported"
  fi
fi
log "building the gateway and the fake (Release) from $commit into $gw_build"
mkdir -p "$build"
buildlog=$root/$build/bench-build.log
quiet() { "$@" >>"$buildlog" 2>&1 || { tail -40 "$buildlog" >&2; log "build failed (log: $buildlog)"; exit 1; }; }
: >"$buildlog"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
quiet cmake -S "$src_dir" -B "$gw_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON "${launcher[@]}"
quiet cmake --build "$gw_build" --target corvane fake_upstream
# The privacy benchmark of the measured commit, when it has one.
if [ -n "$measure_masking" ] && ! grep -q privacy_bench "$src_dir/bench/CMakeLists.txt" 2>/dev/null; then
  log "commit $commit has no privacy benchmark: the shield's extra time on the agent request is not judged"
  measure_masking=""
fi
[ -n "$measure_masking" ] && quiet cmake --build "$gw_build" --target privacy_bench
quiet cmake -S bench -B "$build/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
quiet cmake --build "$build/tools"
tools=$root/$build/tools

# 1,000 client connections: each side needs a descriptor per connection and the proxies
# one more per upstream connection.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
log "open files limit: $(ulimit -n)"

tmp=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
gw_pid=""
# Stops only what this script started, by process id (a stopped gateway leaves the list).
cleanup() {
  local p
  for p in $gw_pid "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $gw_pid "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. bench/lib.sh

# The gateways run headless even when this shell has a display.
unset DISPLAY WAYLAND_DISPLAY

# The agent request and the registered values of the shield, built afresh (deterministic).
mkdir -p "$tmp/agent"
agent_meta=$("$tools/agent_request" -out "$tmp/agent")
log "agent request: $agent_meta"

# Other programs may share the two cores. BENCH_NICE (e.g. -10) runs everything from here
# on (fake, nginx, gateway, load generator alike) at that priority, so that they lose less
# time to others; the report shows what others still used in each cell.
bench_nice=${BENCH_NICE:-0}
if [ "$bench_nice" != 0 ]; then
  renice -n "$bench_nice" -p $$ >/dev/null
  log "running at nice $bench_nice"
fi

# ---- the fake provider ----
"$gw_build/tests/fake_upstream" -port 0 -keep 1 >"$tmp/fake.out" 2>&1 &
fake_pid=$!
pids+=("$fake_pid")
fake_port=$(wait_line "$tmp/fake.out" '^PORT [0-9]+' | awk '{print $2}')
log "fake provider: pid $fake_pid, port $fake_port"

# ---- a hung upstream: accepts connections, reads, never answers ----
hung_port=$(free_port 18650)
python3 -c '
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1024)
def drain(c):
    while c.recv(65536): pass
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
' "$hung_port" &
pids+=("$!")

# ---- the answering upstream: nginx serving the fixed answers from files ----
# A POST to a static file is refused (405); error_page turns that into the file itself. The
# header X-Fake-Events: N (sent by loadgen for streams) picks the stream of N events.
answers_dir="$tmp/answers"
mkdir -p "$answers_dir"
# Started by root, nginx's workers run as another user: they must be able to read the files.
chmod 755 "$tmp" "$answers_dir"
chunk() { printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765000000,"model":"bench-model","system_fingerprint":null,"choices":[{"index":0,"delta":%s,"logprobs":null,"finish_reason":%s}]}\n\n' "$1" "$2"; }
printf '%s' '{"id":"chatcmpl-bench","object":"chat.completion","created":1765000000,"model":"bench-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the relay benchmark: a short answer of a few words.","refusal":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":14,"total_tokens":26},"system_fingerprint":null}' >"$answers_dir/chat.json"
# The deltas carry the words of an answer in turn, as a model's tokens come: events of one
# shape whose text changes, not the same event again and again.
stream_words=("The" " quick" " brown" " fox" " jumps" " over" " the" " lazy" " dog" "." "\\n\\n" " It" " was" " not" " amused")
stream_events() {  # $1: events, the last two being the finish and the usage
  chunk '{"role":"assistant","content":""}' null
  local i
  for ((i = 0; i < $1 - 3; i++)); do chunk "{\"content\":\"${stream_words[i % ${#stream_words[@]}]}\"}" null; done
  chunk '{}' '"stop"'
  printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765000000,"model":"bench-model","system_fingerprint":null,"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":%d,"total_tokens":%d}}\n\n' "$(($1 - 3))" "$(($1 + 9))"
  printf 'data: [DONE]\n\n'
}
stream_events 200 >"$answers_dir/stream-200.sse"
# The start of an nginx configuration with $1 worker processes, into "http {".
nginx_head() {
  cat <<EOF
daemon off;
worker_processes $1;
worker_rlimit_nofile $(ulimit -n);
pid logs/nginx.pid;
error_log logs/error.log warn;
events {
  worker_connections 8192;
}
http {
  client_body_temp_path tmp/client_body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
EOF
}
upstream_port=$(free_port 18550)
mkdir -p "$tmp/upstream/conf" "$tmp/upstream/logs" "$tmp/upstream/tmp"
nginx_head 1 >"$tmp/upstream/conf/nginx.conf"
cat >>"$tmp/upstream/conf/nginx.conf" <<EOF
  access_log off;
  types {
    application/json json;
    text/event-stream sse;
  }
  keepalive_requests 1000000;
  map \$http_x_fake_events \$answer {
    "" /chat.json;
    default /stream-\$http_x_fake_events.sse;
  }
  server {
    listen 127.0.0.1:$upstream_port backlog=4096;
    root $answers_dir;
    location /v1/ {
      error_page 405 =200 \$answer;
      return 405;
    }
  }
}
EOF
start_nginx() {  # $1: prefix directory, $2: its workers; sets nginx_started to "master,workers"
  nginx -p "$1" -c conf/nginx.conf -e logs/error.log -t >/dev/null 2>&1 ||
    { nginx -p "$1" -c conf/nginx.conf -e logs/error.log -t; exit 1; }
  nginx -p "$1" -c conf/nginx.conf -e logs/error.log &
  local master=$! workers=""
  pids+=("$master")
  # Every worker's CPU counts: wait until all of them are there.
  for _ in $(seq 1 100); do
    workers=$(pgrep -P "$master" | paste -sd, -) || true  # none yet
    [ "$(printf '%s' "$workers" | tr ',' '\n' | grep -c .)" -ge "$2" ] && break
    sleep 0.1
  done
  [ "$(printf '%s' "$workers" | tr ',' '\n' | grep -c .)" -ge "$2" ] || { log "nginx in $1 did not start its $2 workers"; exit 1; }
  nginx_started="$master,$workers"
}
start_nginx "$tmp/upstream" 1
upstream_all=$nginx_started
for _ in $(seq 1 100); do port_free "$upstream_port" || break; sleep 0.1; done
log "answering upstream (nginx): processes $upstream_all, port $upstream_port"
curl -sf -X POST -d '{}' "http://127.0.0.1:$upstream_port/v1/chat/completions" | grep -q '"chat.completion"' ||
  { log "the answering upstream does not answer"; exit 1; }

# ---- nginx as a relay: one server in front of each upstream ----
nginx_port=$(free_port 18600)
nginx_fake_port=$(free_port $((nginx_port + 1)))
mkdir -p "$tmp/nginx/conf" "$tmp/nginx/logs" "$tmp/nginx/tmp"
nginx_head "$cores" >"$tmp/nginx/conf/nginx.conf"
cat >>"$tmp/nginx/conf/nginx.conf" <<EOF
  access_log logs/access.log;
  keepalive_requests 1000000;
  # Request bodies up to 1 MiB stay in memory, as they do in the gateway (nginx would
  # write the agent request to a temporary file first).
  client_body_buffer_size 1m;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_buffering off;
  proxy_read_timeout 300s;
  upstream answers {
    server 127.0.0.1:$upstream_port;
    keepalive $nginx_keepalive;
    keepalive_requests 1000000;
  }
  upstream fake {
    server 127.0.0.1:$fake_port;
    keepalive $nginx_keepalive;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { proxy_pass http://answers; }
  }
  server {
    listen 127.0.0.1:$nginx_fake_port backlog=4096;
    location / { proxy_pass http://fake; }
  }
}
EOF
start_nginx "$tmp/nginx" "$cores"
nginx_all=$nginx_started
for _ in $(seq 1 100); do port_free "$nginx_port" || break; sleep 0.1; done
log "nginx relay: processes $nginx_all, ports $nginx_port (answers) and $nginx_fake_port (fake)"

# ---- the gateway: a fresh process and data directory for each cell ----
gw_port=""
gw_serial=0
# $1: the upstream's port. $2: "true" or "false", passive verification. $3 "shield": the privacy shield on (the
# agent's 50 registered values and every detector), so every request is masked and gets
# the hint, and every answer goes through restoration. $3 "hung-first": a first channel
# (priority 1, first_byte_sec 1) that accepts connections and never answers.
start_gateway() {
  gw_serial=$((gw_serial + 1))
  local dir="$tmp/gateway-$gw_serial" port privacy=""
  mkdir -p "$dir"
  port=$(free_port 18700)
  if [ "${3:-}" = shield ]; then
    privacy=',
 "privacy": {"enabled": true, "auto": {"enabled": true, "ipv4": true, "ipv6": true, "email": true,
             "phone": true, "mac": true, "key": true, "host_port": true}},
 "resources": '"$(cat "$tmp/agent/resources.json")"
  fi
  local hung=""
  if [ "${3:-}" = hung-first ]; then
    hung='{"name": "hung", "kind": "openai", "base_url": "http://127.0.0.1:'"$hung_port"'", "api_key": "k",
               "models": ["bench-model"], "enabled": true, "priority": 1, "first_byte_sec": 1},
              '
  fi
  cat >"$dir/config.json" <<EOF
{"port": $port, "auto_fetch_models": false, "verify": {"passive": $2},
 "channels": [$hung{"name": "bench", "kind": "openai", "base_url": "http://127.0.0.1:$1",
               "api_key": "k", "models": ["bench-model"], "enabled": true, "priority": 2}]$privacy}
EOF
  "$gw_build/corvane" -data-dir "$dir" >"$dir/stdout" 2>&1 &
  gw_pid=$!
  gw_port=$(wait_line "$dir/stdout" 'http://127\.0\.0\.1:[0-9]+/' | sed -E 's#.*http://127\.0\.0\.1:([0-9]+)/.*#\1#')
}
stop_gateway() {
  [ -n "$gw_pid" ] || return 0
  kill -TERM "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
}

# Cores of this run's processors kept busy by everything on them over one second (/proc/stat).
run_cpus=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//')
cpu_lines() {  # busy and idle ticks summed over the run's processors
  awk -v list="$run_cpus" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) { m = split(parts[i], r, "-");
            lo = r[1]; hi = (m > 1 ? r[2] : r[1]); for (c = lo; c <= hi; c++) want["cpu" c] = 1 } }
    $1 in want { busy += $2+$3+$4+$7+$8+$9; idle += $5+$6 }
    END { print busy, idle }' /proc/stat
}
busy_cores() {
  local a b
  a=$(cpu_lines)
  sleep 1
  b=$(cpu_lines)
  echo "$a $b" | awk '{busy=$3-$1; idle=$4-$2; t=busy+idle; printf "%.2f", (t>0 ? busy/t : 0) * '"$cores"'}'
}
# Other programs share these cores: before each cell, wait (within a budget for the whole
# run) until the machine is quiet; the cells record what others used anyway.
quiet_budget=${BENCH_QUIET_WAIT:-60}
wait_quiet() {
  local b
  while :; do
    b=$(busy_cores)
    if awk -v b="$b" 'BEGIN {exit !(b < 0.25)}'; then return 0; fi
    if [ "$quiet_budget" -le 0 ]; then
      log "machine busy ($b cores in use by others); measuring anyway"
      return 0
    fi
    log "machine busy ($b cores in use by others); waiting"
    sleep 4
    quiet_budget=$((quiet_budget - 5))
  done
}

# ---- the run ----
mkdir -p "$(dirname "$raw")"
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//;s/"//g')
mem=$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)
cmd="bench/run.sh"
for v in BENCH_NICE BENCH_NGINX_KEEPALIVE BENCH_ROUNDS BENCH_DURATION BENCH_WARMUP BENCH_LEVELS BENCH_AGENT_LEVELS BENCH_ANSWERS BENCH_TARGETS BENCH_STARTUP BENCH_SOURCE; do
  if [ -n "${!v:-}" ]; then cmd="$v='${!v}' $cmd"; fi
done
printf '{"meta":{"date":"%s","commit":"%s","cores":%s,"cpu":"%s","memory":"%s","kernel":"%s","nginx":"%s","warmup_s":%s,"duration_s":%s,"levels":"%s","nginx_keepalive_per_worker":%s,"rounds":%s,"nice":%s,"loadavg":"%s","raw_file":"%s","command":"%s"}}\n' \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$commit" "$cores" "$cpu" "$mem" "$(uname -r)" \
  "$(nginx -v 2>&1 | sed 's#.*/##')" "$warmup" "$duration" "$levels" "$nginx_keepalive" "$rounds" "$bench_nice" "$(cut -d' ' -f1-3 /proc/loadavg)" "$raw" "$cmd" >"$raw.tmp"
printf '%s\n' "$agent_meta" >>"$raw.tmp"

if [ "$startup" = 1 ]; then
  wait_quiet
  log "start-up and idle memory (bench/startup.sh)"
  bench/startup.sh "$gw_build/corvane" >>"$raw.tmp"
fi
if [ -n "$measure_masking" ]; then
  wait_quiet
  log "masking speed, 50 values and every detector (privacy_bench)"
  "$gw_build/bench/privacy_bench" --benchmark_filter='^BM_Mask/values:50/detect:1$' --benchmark_repetitions=3 \
    --benchmark_format=json >"$tmp/masking.json" 2>"$tmp/masking.err" ||
    { cat "$tmp/masking.err" >&2; log "privacy benchmark failed"; exit 1; }
  # One line: Google Benchmark's JSON has no line feed inside its strings.
  printf '{"masking":%s}\n' "$(tr -d '\n' <"$tmp/masking.json")" >>"$raw.tmp"
fi

for answer in $answers; do
  cell_levels=$levels
  # The agent cells keep the fake provider behind the relays (see the top of this file).
  up_port=$upstream_port up_all=$upstream_all relay_nginx_port=$nginx_port
  if [ "$answer" = agent ]; then
    cell_levels=$agent_levels
    up_port=$fake_port up_all=$fake_pid relay_nginx_port=$nginx_fake_port
  fi
  answer_args=()
  case $answer in
    json) ;;
    stream) answer_args=(-stream -events 200) ;;
    agent) answer_args=(-stream -events 200 -body "$tmp/agent/request.json") ;;
    *) log "unknown answer $answer"; exit 2 ;;
  esac
  for c in $cell_levels; do
    threads=2
    [ "$c" -eq 1 ] && threads=1
    for round in $(seq 1 "$rounds"); do
      for target in $targets; do
        watch=()
        case $target in
          direct) port=$up_port ;;
          corvane) start_gateway "$up_port" true; port=$gw_port; watch=(-watch "$gw_pid") ;;
          corvane-passive-off) start_gateway "$up_port" false; port=$gw_port; watch=(-watch "$gw_pid") ;;
          corvane-shield) start_gateway "$up_port" true shield; port=$gw_port; watch=(-watch "$gw_pid") ;;
          corvane-hung-first) start_gateway "$up_port" true hung-first; port=$gw_port; watch=(-watch "$gw_pid") ;;
          nginx) port=$relay_nginx_port; watch=(-watch "$nginx_all") ;;
          *) log "unknown target $target"; exit 2 ;;
        esac
        wait_quiet
        log "$answer c=$c $target round $round/$rounds (port $port)"
        out=$("$tools/loadgen" -label "$target" -port "$port" -c "$c" -t "$threads" -warmup "$warmup" \
          -duration "$duration" -timeout 60 -drain 60 "${answer_args[@]}" "${watch[@]}" -watch-upstream "$up_all")
        printf '%s\n' "$out" | sed "s/^{/{\"target\":\"$target\",\"answer\":\"$answer\",\"round\":$round,/" >>"$raw.tmp"
        printf '%s\n' "$out" | sed -E 's/.*"ok_window":([0-9]+).*"errors":([0-9]+).*"rps":([0-9.]+).*"p50":([0-9.-]+),.*"p99":([0-9.-]+),.*"cpu_us_per_answer":\{"proxy":([0-9.-]+|null),"upstream":([0-9.-]+|null).*/    ok \1, errors \2, \3 req\/s, p50 \4 ms, p99 \5 ms, CPU µs per answer: relay \6, upstream \7/' >&2
        # The shield is really on: what reached the fake (it keeps the last request) holds
        # none of the registered values that the agent request carries.
        if [ "$target" = corvane-shield ] && [ "$answer" = agent ]; then
          seen=$(curl -s "http://127.0.0.1:$fake_port/__fake/requests")
          case $seen in *tool_call_id*) ;; *) log "the fake holds no agent request"; exit 1 ;; esac
          if printf '%s' "$seen" | grep -q -F -f "$tmp/agent/values.txt"; then
            log "a registered value reached the upstream through the shield"
            exit 1
          fi
        fi
        case $target in corvane*) stop_gateway ;; esac
        sleep 1
      done
    done
  done
done
printf '{"end":{"date":"%s","loadavg":"%s"}}\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$raw.tmp"
mv "$raw.tmp" "$raw"

log "raw results: $raw"
if [ -n "$doc" ]; then
  "$tools/bench_report" "$raw" "$doc"
  log "updated $doc"
else
  "$tools/bench_report" "$raw"
fi
