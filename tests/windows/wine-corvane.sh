#!/usr/bin/env bash
# Runs the Windows program (CORVANE_EXE) under Wine with the given arguments, for tests that
# start a gateway binary. SIGTERM, how those tests stop a gateway, becomes the Ctrl-C that
# quits the program in order (Wine's own SIGTERM would end it at once).
set -m  # the program's own process group: it keeps the default SIGINT handling
wine "${CORVANE_EXE:?}" "$@" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null' TERM INT
rc=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid"
  rc=$?
done
exit "$rc"
