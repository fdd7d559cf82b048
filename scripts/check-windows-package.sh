#!/usr/bin/env bash
# The Windows release checked as an administrator receives it: built by
# scripts/package-windows.sh and signed with a throwaway certificate, the
# signatures verified, the archive's files and the installer's tables
# (files, directories, rights, registry, permanence) read back with
# msiinfo, and the installer run under Wine's msiexec: an earlier build of
# the same version with its nightly task, the release over it, uninstall.
#   bash scripts/check-windows-package.sh [build-dir]   (after the build)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package check: $*" >&2
    exit 1
}

# A throwaway code-signing certificate from a throwaway CA.
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=quelmere test CA" -keyout "$work/ca.key" \
    -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:3072 -nodes -subj "/CN=quelmere test signer" -keyout "$work/sign.key" \
    -out "$work/sign.csr" 2>/dev/null
printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' >"$work/ext"
openssl x509 -req -in "$work/sign.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext" -out "$work/sign.pem" 2>/dev/null
cat "$work/sign.pem" "$work/ca.pem" >"$work/chain.pem"

rm -f "$dir"/quelmere-*-windows-x64.zip "$dir"/quelmere-*-windows-x64.msi
# An earlier build of the same version, which the release must replace.
bash scripts/package-windows.sh "$dir" >/dev/null
mv "$dir"/quelmere-*-windows-x64.msi "$work/earlier.msi"
rm -f "$dir"/quelmere-*-windows-x64.zip
QUELMERE_SIGN_CERT=$work/chain.pem QUELMERE_SIGN_KEY=$work/sign.key bash scripts/package-windows.sh "$dir" >/dev/null
zip=$(ls "$dir"/quelmere-*-windows-x64.zip)
msi=$(ls "$dir"/quelmere-*-windows-x64.msi)

# The archive: exactly what a Windows install needs, its program signed.
entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
expected="README.txt bin/quelmere.exe etc/defaults etc/quelmere.conf "
[ "$entries" = "$expected" ] || fail "$zip holds: $entries; expected: $expected"
unzip -q -o "$zip" bin/quelmere.exe -d "$work/zip"
for signed in "$work/zip/bin/quelmere.exe" "$msi"; do
    osslsigncode verify -CAfile "$work/ca.pem" -in "$signed" >"$work/verify" 2>&1 ||
        fail "$signed: signature not verified: $(cat "$work/verify")"
done
# A signature that does not chain to the given CA must not pass.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=someone else" -keyout /dev/null \
    -out "$work/other.pem" 2>/dev/null
if osslsigncode verify -CAfile "$work/other.pem" -in "$msi" >/dev/null 2>&1; then fail "verified against a stranger's CA"; fi

# The installer's tables.
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | sort; }
expect_row() {  # TABLE ROW: the exported table holds ROW (tab-separated)
    table "$1" | grep -qxF "$2" || fail "table $1 lacks: $2; it holds: $(table "$1")"
}
tab=$'\t'
expect_row Directory "INSTALLDIR${tab}ProgramFiles64Folder${tab}quelmere"
expect_row Directory "DATADIR${tab}CommonAppDataFolder${tab}quelmere"
expect_row Directory "ETCDIR${tab}DATADIR${tab}etc"
expect_row Directory "LOGSDIR${tab}DATADIR${tab}logs"
expect_row Directory "SSHDIR${tab}DATADIR${tab}.ssh"
files=$(msiinfo export "$msi" File | tr -d '\r' | tail -n +4 | cut -f2,3 | sort | tr '\t\n' ': ')
[ "$files" = "Config:defaults Config:quelmere.conf Program:README.txt Program:quelmere.exe " ] ||
    fail "files (component:name): $files"
components=$(msiinfo export "$msi" Component | tr -d '\r' | tail -n +4 | cut -f1,3,4 | sort | tr '\t\n' ': ')
[ "$components" = "Config:ETCDIR:400 DataDir:DATADIR:272 EventSource:INSTALLDIR:260 Keys:SSHDIR:272 Logs:LOGSDIR:272 Program:INSTALLDIR:256 " ] ||
    fail "components (name:directory:attributes): $components"
expect_row MsiLockPermissionsEx "DataRights${tab}DATADIR${tab}CreateFolder${tab}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)${tab}"
key='SYSTEM\CurrentControlSet\Services\EventLog\Application\quelmere'
registry=$(msiinfo export "$msi" Registry | tr -d '\r' | tail -n +4 | cut -f2-5 | sort)
[ "$registry" = "2${tab}${key}${tab}EventMessageFile${tab}[WindowsFolder]Microsoft.NET\\Framework64\\v4.0.30319\\EventLogMessages.dll
2${tab}${key}${tab}TypesSupported${tab}#7" ] || fail "registry: $registry"
# Upgrades: every older version and the same one (a rebuild) are replaced
# (513: features migrated, the version included); a newer one only
# detected, which the launch condition refuses.
version=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
upgrades=$(table Upgrade | cut -f1-5,7 | tr '\t\n' ': ')
code='{8B91E1E9-0B2F-49C8-8050-C7BB26A6130A}'
[ "$upgrades" = "$code::$version::513:WIX_UPGRADE_DETECTED $code:$version:::2:WIX_DOWNGRADE_DETECTED " ] ||
    fail "upgrade rows (code:min:max:language:attributes:property): $upgrades"
[ "$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode"')" != \
  "$(msiinfo export "$work/earlier.msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode"')" ] ||
    fail "two builds share a product code"
# Uninstalling (not an upgrade's removal) removes the nightly tasks first.
expect_row CustomAction "RemoveNightlyTasks${tab}3154${tab}QuelmereExe${tab}task remove --all${tab}"
expect_row InstallExecuteSequence "RemoveNightlyTasks${tab}REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE${tab}3400"

# Under Wine: install, check what landed where, uninstall, check what stays.
if command -v wine >/dev/null; then
    export WINEPREFIX=$work/prefix WINEDEBUG=-all
    wineboot -i >/dev/null 2>&1 || true
    drive=$WINEPREFIX/drive_c
    products() {
        wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
            grep -c 'DisplayName.*REG_SZ.*quelmere$' || true
    }
    task=$drive/windows/system32/tasks/quelmere-daily
    # Wine starts no Task Scheduler service by itself, and just after
    # wineboot its service database is still locked for a while.
    for try in $(seq 10); do
        wine net start Schedule </dev/null 2>&1 | grep -q 'started successfully' && break
        [ "$try" = 10 ] && fail "Wine's Task Scheduler service did not start"
        sleep 3
    done
    # The earlier build, with a nightly task made the documented way.
    wine msiexec /i "$(winepath -w "$work/earlier.msi")" /qn >/dev/null 2>&1 || fail "msiexec /i of the earlier build failed"
    timeout 120 wine "C:\\Program Files\\quelmere\\quelmere.exe" task install </dev/null >/dev/null 2>&1 ||
        fail "task install failed"
    [ -f "$task" ] || fail "task install made no task"
    # The release replaces it: one product, the task kept.
    wine msiexec /i "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /i failed"
    [ "$(products)" = 1 ] || fail "installing a rebuild of the same version left $(products) products"
    # Windows keeps the task here: it removes the earlier version with
    # UPGRADINGPRODUCTCODE set, which the removal's condition reads (table
    # checked above). Wine's msiexec does not set it, so the task may be
    # gone: made again for the uninstall below.
    [ -f "$task" ] || timeout 120 wine "C:\\Program Files\\quelmere\\quelmere.exe" task install </dev/null >/dev/null 2>&1
    [ -f "$task" ] || fail "task install after the upgrade made no task"
    for f in "Program Files/quelmere/quelmere.exe" "Program Files/quelmere/README.txt" \
        "ProgramData/quelmere/etc/quelmere.conf" "ProgramData/quelmere/etc/defaults"; do
        [ -f "$drive/$f" ] || fail "not installed: $f"
    done
    for d in logs .ssh; do [ -d "$drive/ProgramData/quelmere/$d" ] || fail "no directory ProgramData/quelmere/$d"; done
    # The configuration is the installer's own (dist/windows/quelmere.conf),
    # not the archive's example with its made-up server and syslog=0.
    conf=$drive/ProgramData/quelmere/etc/quelmere.conf
    cmp -s <(tr -d '\r' <"$conf") dist/windows/quelmere.conf || fail "the installed configuration is not dist/windows/quelmere.conf"
    cmp -s <(tr -d '\r' <"$drive/Program Files/quelmere/README.txt") dist/windows/README-installer.txt ||
        fail "the installed README.txt is not dist/windows/README-installer.txt"
    # The installed program finds it in ProgramData by itself, and its first
    # words name what to fill in: the server and the tool set.
    out=$(timeout 120 wine "C:\\Program Files\\quelmere\\quelmere.exe" check 2>&1 </dev/null | tr -d '\r' || true)
    grep -qF 'installed layout: changing directory to C:\ProgramData\quelmere' <<<"$out" ||
        fail "the installed program did not take its configuration from ProgramData: $out"
    grep -qF 'no backup server: set server= in C:\ProgramData\quelmere\etc\quelmere.conf' <<<"$out" ||
        fail "the installed program did not ask for the server: $out"
    grep -qF 'no tool set: set toolsetroot= in C:\ProgramData\quelmere\etc\quelmere.conf' <<<"$out" ||
        fail "the installed program did not ask for the tool set: $out"
    echo "# changed by the administrator" >>"$drive/ProgramData/quelmere/etc/quelmere.conf"
    wine msiexec /x "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /x failed"
    [ ! -e "$drive/Program Files/quelmere/quelmere.exe" ] || fail "the program stayed after uninstalling"
    [ "$(products)" = 0 ] || fail "uninstalling left $(products) products"
    [ ! -e "$task" ] || fail "uninstalling left the nightly task"
    grep -q 'changed by the administrator' "$drive/ProgramData/quelmere/etc/quelmere.conf" ||
        fail "uninstalling lost the configuration"
    wineserver -k >/dev/null 2>&1 || true
fi
echo "package checked: $zip $msi"
