#!/usr/bin/env bash
# The benchmark: builds in release mode, installs what it needs, generates its
# data under bench/out, runs every comparison and writes bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for p in hyperfine rsnapshot time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null; }
done
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELMERE_TESTS=OFF >/dev/null
ninja -C build-release
exec /usr/bin/python3 bench/bench.py "$@"
