#!/usr/bin/env bash
# Start-up to a served /api/status (five starts), then the idle resident memory.
# Usage: bench/startup.sh build/corvane
bin=$1; dir=$(mktemp -d); port=18999
echo "{\"port\": $port, \"auto_fetch_models\": false}" > "$dir/config.json"
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  "$bin" -data-dir "$dir" >/dev/null 2>&1 & pid=$!
  until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do sleep 0.001; done
  curl -sf "http://127.0.0.1:$port/api/status" >/dev/null
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) ms"
  if [ $i -eq 5 ]; then sleep 2; grep -E 'VmRSS|Threads' /proc/$pid/status; fi
  kill -TERM $pid; wait $pid
done
rm -rf "$dir"
