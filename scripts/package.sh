#!/usr/bin/env bash
# Builds the two Debian packages, quelmere (the client) and quelmere-server,
# into build-release/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The prefix the packages install to, also written into the systemd unit.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELMERE_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
ninja -C build-release quelmere dunfeld man changelog
(cd build-release && cpack -G DEB >/dev/null)
ls -1 build-release/quelmere_*.deb build-release/quelmere-server_*.deb
