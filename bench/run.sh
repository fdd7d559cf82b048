#!/usr/bin/env bash
# The benchmark: builds in release mode, installs what it needs, generates its
# data under bench/out, runs every comparison and writes bench/RESULTS.md.
#   bash bench/run.sh all [--quick]   every comparison, the race and the profile;
#                                     --quick on 10,000 files, 3 rounds
#   bash bench/run.sh [--only NAME ...] the options of bench.py
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
for a in "$@"; do
    case $a in
        all) args+=(--only all) ;;
        --quick) args+=(--files 10000 --runs 3) ;;
        *) args+=("$a") ;;
    esac
done
bash scripts/install-deps.sh
for p in hyperfine rsnapshot time strace; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null; }
done
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELMERE_TESTS=OFF >/dev/null
ninja -C build-release
exec /usr/bin/python3 bench/bench.py "${args[@]}"
