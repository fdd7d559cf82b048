#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every unit and
# end-to-end test, builds and installs the Debian packages and backs up with
# them, then runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir"
    (cd "$dir" && ctest -j2 --output-on-failure --timeout 900)
}

run_suite build
# The Debian packages, installed, and a backup with the installed files.
start=$SECONDS
bash scripts/package-test.sh
echo "package round: $((SECONDS - start)) s"
if [ "${QUELMERE_SKIP_SANITIZERS:-}" != 1 ]; then
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELMERE_SANITIZE=ON
fi
