#!/usr/bin/env bash
# Runs the Windows program (CORVANE_EXE) under Wine with the given arguments, for tests that
# start a gateway binary. SIGTERM, how those tests stop a gateway, becomes the Ctrl-C that
# quits the program in order (Wine's own SIGTERM would end it at once).
#
# Wine turns SIGINT into Ctrl-C by starting a thread from inside the signal handler. When
# the signal lands while the program's main thread is in fork() (starting the browser for
# its window), that handler waits for the allocator lock fork() holds, and the process
# hangs for good. So the Ctrl-C waits until the program has started its window: it logs
# "[desktop] 打开客户端窗口" once the browser's start has returned. The log is corvane.log
# in the folder after -data-dir, or the file CORVANE_WINE_LOG names (when the program finds
# its folder by itself).
set -m  # the program's own process group: it keeps the default SIGINT handling
log=${CORVANE_WINE_LOG:-}
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "-data-dir" ] && log="${args[$((i + 1))]}/corvane.log"
done
opened() {
  local n
  n=$(grep -c '\[desktop\] 打开客户端窗口' "$log" 2>/dev/null)
  echo "${n:-0}"
}
before=$(opened)
wine "${CORVANE_EXE:?}" "$@" &
pid=$!
quit() {
  # Up to a minute: Wine on a busy machine is slow to start a window. A program that has
  # ended, or one with no log to watch, is signalled at once.
  for _ in $(seq 600); do
    [ -z "$log" ] || [ "$(opened)" -gt "$before" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null
}
trap quit TERM INT
rc=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
  rc=$?
done
exit "$rc"
