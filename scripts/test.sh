#!/usr/bin/env bash
# Runs every test: unit and integration tests (plain build, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), a short run of every fuzz target, the end-to-end tests with
# the real npm clients, the console's script unit tests and browser tests, and the Windows
# program, cross-built, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=OFF >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (libFuzzer with clang): build, then a short run from the seed corpus"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz
for target in build-fuzz/tests/fuzz/*_fuzz; do
  seeds="tests/fuzz/corpus/$(basename "$target" _fuzz)"
  work=$(mktemp -d)  # new inputs go here, never into the repository
  "$target" -max_total_time=20 -print_final_stats=1 "$work" "$seeds"
  rm -rf "$work"
done

if [ -f tests/e2e/package.json ]; then
  echo "== end-to-end tests with the openai and @anthropic-ai/sdk clients"
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  CORVANE_BIN="$PWD/build/corvane" FAKE_UPSTREAM_BIN="$PWD/build/tests/fake_upstream" \
    node --test tests/e2e/
fi

if [ -f tests/web/package.json ]; then
  echo "== console: unit tests of its script, browser tests with Chromium"
  # playwright-core drives the system's Chromium; it must never fetch a browser of its own.
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  CORVANE_BIN="$PWD/build/corvane" FAKE_UPSTREAM_BIN="$PWD/build/tests/fake_upstream" \
    node --test --test-concurrency=1 tests/web/*.test.mjs
fi

echo "== Windows: cross build of dist/corvane.exe, then the program under Wine"
scripts/build-windows.sh
tests/windows/run.sh
