#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every unit and
# end-to-end test, builds and installs the Debian packages and backs up with
# them, runs the Windows build's tests under Wine, then runs the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Every round runs even when an earlier one failed; the last lines sum them
# up, and the exit status is 1 when any failed.
#   QUELMERE_SKIP_WINDOWS=1      skips the Windows round
#   QUELMERE_SKIP_SANITIZERS=1   skips the sanitizer round
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || { echo "installing what the tests need failed" >&2; exit 1; }

summary=()
failed=0
# round NAME COMMAND...: runs one round and notes how it went and how long it took.
round() {
    local name=$1 start=$SECONDS status; shift
    echo "=== round: $name"
    "$@"
    status=$?
    local took=$((SECONDS - start))
    if [ "$status" -eq 0 ]; then
        summary+=("passed  $name ($took s)")
    else
        summary+=("FAILED  $name ($took s, exit $status)")
        failed=1
    fi
}

suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" || return
    # Most end-to-end tests wait on ssh, rsync and the server; four at a
    # time keep two cores busy.
    (cd "$dir" && ctest -j4 --output-on-failure --timeout 900)
}

windows() {
    # Built first, without a limit: on a busy machine the cross-build alone
    # can take longer than the tests may.
    QUELMERE_WINDOWS_BUILD_ONLY=1 bash scripts/test-windows.sh &&
        timeout -k 30 900 bash scripts/test-windows.sh
}

sanitizers() {
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELMERE_SANITIZE=ON
}

round "unit and end-to-end tests (build)" suite build
# The Debian packages, installed, and a backup with the installed files.
round "Debian packages (scripts/package-test.sh)" bash scripts/package-test.sh
if [ "${QUELMERE_SKIP_WINDOWS:-}" != 1 ]; then
    round "Windows program under Wine (build-windows)" windows
else
    summary+=("skipped Windows program (QUELMERE_SKIP_WINDOWS=1)")
fi
if [ "${QUELMERE_SKIP_SANITIZERS:-}" != 1 ]; then
    round "sanitizers (build-asan)" sanitizers
else
    summary+=("skipped sanitizers (QUELMERE_SKIP_SANITIZERS=1)")
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
    echo "the suite failed: the output of each failed round is above" >&2
    exit 1
fi
echo "every round passed"
