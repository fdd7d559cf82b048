#!/usr/bin/env bash
# The packages as an administrator gets them: builds both, installs them,
# checks the installed man pages and systemd units, sets up a backup account
# with the installed install.sh, and runs a backup with the installed program
# over ssh to an sshd of its own on 127.0.0.1. Removes the packages, the
# account and the sshd again afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/package.sh

work=$(mktemp -d /tmp/quelmere-package.XXXXXX)
chmod 755 "$work"
user=qmpkg$$
sshd_pid=
cleanup() {
    status=$?
    [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
    userdel -r -f "$user" >/dev/null 2>&1 || true
    apt-get purge -y -qq quelmere quelmere-server >/dev/null 2>&1 || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --reinstall ./build-release/quelmere_*.deb ./build-release/quelmere-server_*.deb >/dev/null

echo "== cmake --install"
DESTDIR=$work/staged cmake --install build-release >/dev/null
for path in usr/bin/quelmere usr/share/man/man1/quelmere.1.gz usr/share/man/man5/quelmere.conf.5.gz \
    usr/share/man/man8/dunfeld.8.gz usr/share/doc/quelmere/examples/quelmere-linux.conf \
    usr/share/doc/quelmere/examples/quelmere-windows.conf usr/lib/systemd/system/quelmere.service \
    usr/lib/systemd/system/quelmere.timer usr/sbin/dunfeld usr/sbin/dunfeld_prepare usr/sbin/dunfeld_finished usr/sbin/dunfeld_release usr/sbin/dunfeld_record \
    usr/sbin/dunfeld_check usr/sbin/dunfeld_gate usr/sbin/dunfeld_prune usr/share/quelmere-server/dunfeld \
    usr/sbin/dunfeld_report usr/share/man/man8/dunfeld_report.8.gz usr/lib/systemd/system/dunfeld-report@.service \
    usr/lib/systemd/system/dunfeld-report@.timer usr/share/quelmere-server/install.sh etc/quelmere/defaults; do
    [ -e "$work/staged/$path" ] || fail "cmake --install left out /$path"
done

echo "== installed pages and units"
for page in quelmere quelmere.conf dunfeld dunfeld_report; do
    warnings=$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
done
# Offline: no running systemd needed.
systemd-analyze verify /usr/lib/systemd/system/quelmere.service /usr/lib/systemd/system/quelmere.timer ||
    fail "systemd-analyze verify"
grep -qx 'ExecStart=/usr/bin/quelmere' /usr/lib/systemd/system/quelmere.service || fail "ExecStart"
systemd-analyze verify /usr/lib/systemd/system/dunfeld-report@backup.service /usr/lib/systemd/system/dunfeld-report@backup.timer ||
    fail "systemd-analyze verify dunfeld-report@"
if command -v lintian >/dev/null; then
    lintian --fail-on error build-release/quelmere_*.deb build-release/quelmere-server_*.deb
fi

echo "== server account through the installed install.sh"
ssh-keygen -q -t ed25519 -N '' -C pkgtest -f "$work/key"
# Confined to its client, as the README sets keys up: the gate and the
# sandbox as installed.
sh /usr/share/quelmere-server/install.sh -u "$user" -k "$work/key.pub" -c pkgtest
home=$(getent passwd "$user" | cut -d: -f6)

port=$((20000 + RANDOM % 10000))
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
cat >"$work/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers $user
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -f "$work/sshd_config" -D -e 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do [ -s "$work/sshd.pid" ] && break; sleep 0.1; done
[ -s "$work/sshd.pid" ] || fail "sshd did not start: $(cat "$work/sshd.log")"

echo "== a backup with the installed program"
mkdir -p "$work/bin" "$work/data/sub"
cat >"$work/ssh_config" <<CONF
Host *
  Port $port
  IdentityFile $work/key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
CONF
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$work/ssh_config" >"$work/bin/ssh"
chmod 755 "$work/bin/ssh"
echo "installed" >"$work/data/sub/file.txt"
cat >"$work/quelmere.conf" <<CONF
server=127.0.0.1
user=$user
client=pkgtest
root=$work/data
bwlimit=0
syslog=0
logdir=$work/logs
CONF
PATH=$work/bin:$PATH /usr/bin/quelmere -c "$work/quelmere.conf" || fail "the backup failed (exit status $?)"
snap=$home/backup/pkgtest/lastgood
dir=$(echo "${work#/}/data" | tr / _)
[ "$(cat "$snap/$dir/sub/file.txt")" = installed ] || fail "the snapshot lacks the file"
[ -e "$snap/completed-without-errors" ] || fail "the snapshot is not complete"
ls "$work/logs"/*_ok.log >/dev/null || fail "no _ok.log"
echo "package test passed"
