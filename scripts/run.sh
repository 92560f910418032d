#!/usr/bin/env bash
# Builds the gateway and runs it in the foreground (Ctrl-C stops it).
# Extra arguments go to the program, e.g. scripts/run.sh -data-dir ~/.corvane
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target corvane
exec build/corvane "$@"
