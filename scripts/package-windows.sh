#!/usr/bin/env bash
# Builds the Windows release, in build-windows/:
#   quelmere-VERSION-windows-x64.zip  bin\quelmere.exe, etc\quelmere.conf (a
#       commented example), etc\defaults and README.txt, to be unpacked into
#       the tool set's root;
#   quelmere-VERSION-windows-x64.msi  the installer (dist/windows/quelmere.wxs),
#       with dist/windows/quelmere.conf as its configuration and
#       dist/windows/README-installer.txt as its README.txt.
# Needs msitools and wixl for the installer, osslsigncode for signing.
#
# Signing: with QUELMERE_SIGN_CERT set, quelmere.exe (before it goes into
# both packages) and the MSI are signed with osslsigncode:
#   QUELMERE_SIGN_CERT       the certificate chain (PEM), or a PKCS#12 file (.p12/.pfx)
#   QUELMERE_SIGN_KEY        its private key (PEM); not with PKCS#12
#   QUELMERE_SIGN_PASS_FILE  a file holding the key's passphrase (optional)
#   QUELMERE_SIGN_TIMESTAMP  an RFC 3161 time-stamp server (optional; a
#                            signature without one ends with the certificate)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
bash scripts/build-windows.sh "$dir"

sign() {
    local file=$1 args
    args=(-h sha256 -n quelmere)
    case $QUELMERE_SIGN_CERT in
        *.p12 | *.pfx) args+=(-pkcs12 "$QUELMERE_SIGN_CERT") ;;
        *) args+=(-certs "$QUELMERE_SIGN_CERT" -key "${QUELMERE_SIGN_KEY:?QUELMERE_SIGN_KEY names the key}") ;;
    esac
    [ -n "${QUELMERE_SIGN_PASS_FILE:-}" ] && args+=(-readpass "$QUELMERE_SIGN_PASS_FILE")
    [ -n "${QUELMERE_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$QUELMERE_SIGN_TIMESTAMP")
    osslsigncode sign "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
    echo "signed $file"
}

exe=$dir/quelmere.exe
strip=(-D CPACK_STRIP_FILES=ON)
if [ -n "${QUELMERE_SIGN_CERT:-}" ]; then
    # Stripping after signing would break the signature: strip first.
    x86_64-w64-mingw32-strip "$exe"
    sign "$exe"
    strip=(-D CPACK_STRIP_FILES=OFF)
fi
(cd "$dir" && cpack -G ZIP "${strip[@]}" >/dev/null)
zip=$(ls "$dir"/quelmere-*-windows-x64.zip)
version=$(basename "$zip" -windows-x64.zip)
version=${version#quelmere-}

# The installer: wixl builds what it can say; msibuild adds the rest.
stage=$dir/msi
rm -rf "$stage"
mkdir -p "$stage"
unzip -q -o "$zip" -d "$stage/zip"
cp "$stage/zip/bin/quelmere.exe" "$stage/zip/etc/defaults" "$stage/"
# Not the archive's example and README: a configuration for the installed
# layout, with the tool set and the server left to fill in, and a README
# that describes that layout.
cp "$dir/crlf/msi/quelmere.conf" "$dir/crlf/msi/README.txt" "$stage/"
msi=$dir/quelmere-$version-windows-x64.msi
(cd "$stage" && wixl -a x64 -D Version="$version" -D Exe=quelmere.exe -D Readme=README.txt -D Conf=quelmere.conf \
    -D Defaults=defaults -o quelmere.msi "$OLDPWD/dist/windows/quelmere.wxs")
db=$stage/quelmere.msi
# Permanent (16): uninstalling keeps them; never overwritten (128): an
# upgrade keeps an edited configuration; 256: 64-bit.
for component in DataDir Logs Keys; do
    msibuild "$db" -q "UPDATE \`Component\` SET \`Attributes\` = 272 WHERE \`Component\` = '$component'"
done
msibuild "$db" -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Config'"
# %ProgramData%\quelmere: SYSTEM and Administrators only, nothing inherited
# from %ProgramData% (where users may create and write), passed on below.
msibuild "$db" -q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
msibuild "$db" -q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('DataRights', 'DATADIR', 'CreateFolder', 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')"
# A rebuild of the same version replaces the earlier install instead of
# becoming a second product beside it: the older-versions row takes its own
# version too (VersionMaxInclusive 512, with MigrateFeatures 1). The
# newer-versions row stays exclusive, so the same version is no downgrade.
# (Attributes is part of the row's key: the row is replaced.)
upgrade=$(msiinfo export "$db" Upgrade | tr -d '\r' | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" { print $1 }')
msibuild "$db" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$db" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# Uninstalling removes the nightly tasks, which would otherwise start a
# deleted program every night: quelmere.exe task remove --all, run from the
# installed file before the files go, as SYSTEM (deferred 1024, no
# impersonation 2048), its failure ignored (64); type 18 = program from the
# File table. An upgrade's removal of the earlier version keeps them.
msibuild "$db" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('RemoveNightlyTasks', 3154, 'QuelmereExe', 'task remove --all')"
msibuild "$db" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RemoveNightlyTasks', 'REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 3400)"
mv "$db" "$msi"
[ -n "${QUELMERE_SIGN_CERT:-}" ] && sign "$msi"
ls "$zip" "$msi"
