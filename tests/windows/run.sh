#!/usr/bin/env bash
# Tests dist/corvane.exe under Wine: its own test (tests/windows/wine.test.mjs), then the
# end-to-end suites of the chat, responses and messages calls with the real openai and
# @anthropic-ai/sdk clients against the Wine-hosted gateway. Every data directory lies in a
# folder whose path holds Chinese characters. Needs scripts/build-windows.sh and the Linux
# build (the fake upstream) first.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
exe=$root/dist/corvane.exe
[ -f "$exe" ] || { echo "dist/corvane.exe is missing: run scripts/build-windows.sh" >&2; exit 1; }
[ -x build/tests/fake_upstream ] || { echo "build/tests/fake_upstream is missing: build the Linux tree" >&2; exit 1; }

work=$(mktemp -d /tmp/corvane-wine-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko installers; the console's window is the Edge stand-in, never a browser
# of this machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
xvfb_pid=""
cleanup() {
  # The Wine processes of this prefix (its server, services, desktop) end with it.
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "${CORVANE_WINE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the tray and the windows.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

t0=$(date +%s)
wineboot -i >/dev/null 2>&1
wineserver -w
echo "Wine prefix ready in $(($(date +%s) - t0)) s"

# Edge, played by a program that records how it was started.
x86_64-w64-mingw32-gcc -O1 -o "$work/msedge.exe" tests/windows/edge_stand_in.c
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve \
  /d "$(winepath -w "$work/msedge.exe")" /f >/dev/null
# The server writes the registry to the prefix when it ends: wait for that, so that no
# later server starts from a registry without the entry.
wineserver -w

export CORVANE_EXE=$exe CORVANE_BIN=$root/tests/windows/wine-corvane.sh FAKE_UPSTREAM_BIN=$root/build/tests/fake_upstream
export TMPDIR=$work/临时文件
mkdir -p "$TMPDIR"
(cd tests/e2e && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
node --test --test-concurrency=1 tests/windows/wine.test.mjs tests/e2e/openai.test.mjs tests/e2e/anthropic.test.mjs
echo "Wine tests: $(($(date +%s) - t0)) s"
