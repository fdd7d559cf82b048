#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every unit and
# end-to-end test, builds and installs the Debian packages and backs up with
# them, runs the Windows build's tests under Wine, then runs the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

run_suite() {
    local dir=$1 start=$SECONDS; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir"
    # Most end-to-end tests wait on ssh, rsync and the server scripts: four
    # at a time keep two cores busy.
    (cd "$dir" && ctest -j4 --output-on-failure --timeout 900)
    echo "round in $dir: $((SECONDS - start)) s"
}

run_suite build
# The Debian packages, installed, and a backup with the installed files.
start=$SECONDS
bash scripts/package-test.sh
echo "package round: $((SECONDS - start)) s"
# The Windows program under Wine. A failure there fails the suite, after the
# sanitizer round has run too. QUELMERE_SKIP_WINDOWS=1 skips it.
windows=skipped
if [ "${QUELMERE_SKIP_WINDOWS:-}" != 1 ]; then
    start=$SECONDS
    # Built first, without a limit: on a busy machine the cross-build alone
    # can take longer than the tests may.
    if QUELMERE_WINDOWS_BUILD_ONLY=1 bash scripts/test-windows.sh &&
        timeout -k 30 900 bash scripts/test-windows.sh; then
        windows=passed
    else
        windows=FAILED
    fi
    echo "windows round: $windows after $((SECONDS - start)) s"
fi
if [ "${QUELMERE_SKIP_SANITIZERS:-}" != 1 ]; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELMERE_SANITIZE=ON
fi
if [ "$windows" = FAILED ]; then
    echo "the Windows round failed (its output is above)" >&2
    exit 1
fi
