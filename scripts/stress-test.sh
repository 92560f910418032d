#!/usr/bin/env bash
# Runs the suites while the machine is busy: one spinning process per core, at the tests'
# own priority, for the whole run. The C++ suite (plain build, then AddressSanitizer +
# UndefinedBehaviorSanitizer) runs three times in a row, the end-to-end, console browser,
# window and Wine suites twice each. A test whose verdict depends on timing luck fails
# here. Every round runs even after a failure; the last line names every round and what
# failed in it, and the status is non-zero when anything failed.
#
#   scripts/stress-test.sh            everything (about an hour on two cores, builds included)
#   STRESS_SUITES="cpp e2e" scripts/stress-test.sh   only the named suites
#                                     (cpp asan e2e web window wine)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
suites=${STRESS_SUITES:-"cpp asan e2e web window wine"}
want() { [[ " $suites " == *" $1 "* ]]; }

set -e
scripts/install-deps.sh
want wine && scripts/install-deps.sh --windows
echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=OFF >/dev/null
cmake --build build
if want asan; then
  echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF >/dev/null
  cmake --build build-asan
fi
want e2e || want web || want wine && (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
want web && (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
want wine && scripts/build-windows.sh
set +e

# The load: one busy loop per core, ended on every way out of this script.
spinners=()
stop_spinners() {
  [ ${#spinners[@]} -gt 0 ] && kill "${spinners[@]}" 2>/dev/null
  wait "${spinners[@]}" 2>/dev/null
  spinners=()
}
trap stop_spinners EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  spinners+=($!)
done
echo "== load: ${#spinners[@]} spinning processes ($(nproc) cores)"

summary=()
failed=0
logs=$(mktemp -d /tmp/corvane-stress-XXXXXX)
# round NAME N COMMAND...: runs the command, keeps its output in the log folder and notes
# the outcome; for ctest the failed tests' names.
round() {
  local name=$1 n=$2
  shift 2
  local log="$logs/$name-$n.log" start=$SECONDS
  echo "== $name, round $n"
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local took=$((SECONDS - start))
  if [ "$rc" -eq 0 ]; then
    summary+=("$name#$n passed (${took}s)")
  else
    failed=1
    # ctest lists failures after "The following tests FAILED:"; node --test marks them "not ok".
    local which
    which=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -oE '[0-9]+ - [^ ]+' | sed 's/^[0-9]* - //' | paste -sd, -)
    [ -z "$which" ] && which=$(grep -E '^# Subtest:|^not ok|^\s+not ok' "$log" | grep 'not ok' | sed -E 's/^\s*not ok [0-9]+ - //' | paste -sd, -)
    summary+=("$name#$n FAILED (${took}s): ${which:-see $log}")
    echo "!! $name round $n failed: ${which:-see $log}"
  fi
}

ctest_round() {
  local dir=$1 n=$2
  shift 2
  round "ctest-$dir" "$n" env "$@" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E '^Window\.'
}

for n in 1 2 3; do
  want cpp && ctest_round build "$n"
  want asan && ctest_round build-asan "$n" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
done
node_env=(CORVANE_BIN="$root/build/corvane" FAKE_UPSTREAM_BIN="$root/build/tests/fake_upstream")
for n in 1 2; do
  want e2e && round e2e "$n" env "${node_env[@]}" node --test tests/e2e/
  want web && round web "$n" env "${node_env[@]}" node --test --test-concurrency=1 tests/web/*.test.mjs
  want window && round window "$n" ctest --test-dir build --output-on-failure -R '^Window\.'
  want wine && round wine "$n" tests/windows/run.sh
done

stop_spinners
echo "== logs in $logs"
line="stress: ${summary[0]:-nothing run}"
for s in "${summary[@]:1}"; do line+="; $s"; done
echo "$line"
exit "$failed"
