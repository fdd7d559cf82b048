#!/usr/bin/env bash
# Cross-builds quelmere.exe for 64-bit Windows with MinGW-w64:
#   bash scripts/build-windows.sh [build-dir]      (default: build-windows)
# The program is build-windows/quelmere.exe, linked statically: it needs no
# DLL beside it. Needs g++-mingw-w64-x86-64-posix (scripts/test-windows.sh
# installs it). ccache speeds up rebuilds where it is installed; nothing
# needs it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" >/dev/null
ninja -C "$dir" -j"${JOBS:-2}"
echo "built $dir/quelmere.exe"
