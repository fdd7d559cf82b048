#!/usr/bin/env bash
# Builds the Windows release archive, build-windows/quelmere-VERSION-windows-x64.zip:
# bin\quelmere.exe, etc\quelmere.conf (a commented example), etc\defaults
# and README.txt, to be unpacked into the tool set's root.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
bash scripts/build-windows.sh "$dir"
(cd "$dir" && cpack -G ZIP >/dev/null)
ls "$dir"/quelmere-*-windows-x64.zip
