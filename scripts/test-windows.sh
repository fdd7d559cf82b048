#!/usr/bin/env bash
# The Windows build's tests: installs MinGW-w64 and Wine when missing,
# cross-builds quelmere.exe with its tests and stand-ins, and runs them all
# under Wine with a prefix of its own in the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null ||
    ! command -v wixl >/dev/null || ! command -v osslsigncode >/dev/null ||
    [ ! -f /usr/x86_64-w64-mingw32/lib/libz.a ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine \
        msitools wixl osslsigncode unzip >/dev/null
fi

bash scripts/build-windows.sh "$dir"
# The whole suite builds first and limits only the tests' time.
if [ "${QUELMERE_WINDOWS_BUILD_ONLY:-}" = 1 ]; then exit 0; fi

export WINEPREFIX=$PWD/$dir/wineprefix WINEDEBUG=-all
# The first start makes the prefix; a server that stays up spares every test
# program the start-up of its own.
if [ ! -e "$WINEPREFIX/system.reg" ]; then wineboot -i >/dev/null 2>&1 || true; fi
# The server and Wine's own services (services.exe, winedevice.exe) must be
# up before the first test: whatever the first Windows program starts keeps
# that program's output pipe open, and ctest would wait for it for ever.
# wineserver puts itself in the background once it listens; a program that
# does nothing starts the services, with the null device for their output.
# A server that wineboot left behind is not persistent: it ends first. One
# that stays (a round that was killed, a persistent one started by hand)
# would never end: it is stopped.
timeout 30 wineserver -w || wineserver -k || true
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
trap 'WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT

# Wine itself fails a process start now and then (error 1359, seen in a
# few of many rounds): a test program that fails gets a second
# attempt, and one that fails twice fails the round.
(cd "$dir" && ctest --output-on-failure --timeout 900 --repeat until-pass:2)

# The release archive: exactly what a Windows install needs, nothing else.
(cd "$dir" && cpack -G ZIP >/dev/null)
zip=$(ls "$dir"/quelmere-*-windows-x64.zip)
entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
expected="README.txt bin/quelmere.exe etc/defaults etc/quelmere.conf "
if [ "$entries" != "$expected" ]; then
    echo "$zip holds: $entries; expected: $expected" >&2
    exit 1
fi
# Its text files are for Windows editors: every line ends in CR LF.
for text in README.txt etc/quelmere.conf etc/defaults; do
    if [ "$(unzip -p "$zip" "$text" | grep -c $'[^\r]$\|^$')" != 0 ]; then
        echo "$zip: $text has lines without CR LF" >&2
        exit 1
    fi
done
echo "release archive: $zip"
# The release: archive and installer, signed with a throwaway certificate,
# their contents, tables and signatures checked, the installer run by Wine.
bash scripts/check-windows-package.sh "$dir"
