#!/usr/bin/env bash
# Installs what building, testing and running quelmere need on Debian, and
# nothing when it is all there already.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libssl-dev zlib1g-dev openssl
          rsync gzip openssh-client openssh-server bsdutils python3-aiosmtpd bubblewrap
          scdoc dpkg-dev file man-db btrfs-progs attr
          ccache  # speeds up the Windows round's rebuilds; used only where present
          chromium  # renders the report's HTML page in its test
          postgresql postgresql-client mariadb-server mariadb-client sqlite3  # the dump tests' servers and tools
          msitools wixl osslsigncode unzip)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
