#!/usr/bin/env bash
# Runs the Windows program (CORVANE_EXE) under Wine with the given arguments, for tests that
# start a gateway binary. SIGTERM, how those tests stop a gateway, becomes the Ctrl-C that
# quits the program in order (Wine's own SIGTERM would end it at once).
#
# Wine turns SIGINT into Ctrl-C by starting a thread from inside the signal handler. When
# the signal lands while the program's main thread is in fork() (starting the browser for
# its window), that handler waits for the allocator lock fork() holds, and the process
# hangs for good. So the Ctrl-C waits until the window was started: the Edge stand-in
# (tests/windows/edge_stand_in.c) creates the file CORVANE_EDGE_MARK names.
set -m  # the program's own process group: it keeps the default SIGINT handling
mark=$(mktemp "${TMPDIR:-/tmp}/edge-mark-XXXXXX")
rm -f "$mark"
export CORVANE_EDGE_MARK=$mark
wine "${CORVANE_EXE:?}" "$@" &
pid=$!
quit() {
  for _ in $(seq 100); do
    [ -e "$mark" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.3  # the program's fork has returned long before the stand-in has started
  kill -INT "$pid" 2>/dev/null
}
trap quit TERM INT
rc=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
  rc=$?
done
rm -f "$mark"
exit "$rc"
