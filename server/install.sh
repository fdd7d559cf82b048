#!/bin/sh
# Sets up a backup server for quelmere clients, as root:
#
#   install.sh [-p DIR] [-u USER [-k PUBKEYFILE [-c CLIENT [-f HOST]]]]
#
# Installs dunfeld_prepare, dunfeld_finished, dunfeld_release, dunfeld_record,
# dunfeld_check,
# dunfeld_prune,
# dunfeld_gate and what they share, dunfeld_lib, into /usr/sbin (or DIR).
# With -u, also the account the clients log in as: created when missing, with
# its backup directory ~USER/backup (mode 700) and, in a new one, a
# dunfeld.conf with the calendar retention policy; with -k, public
# keys are added to ~USER/.ssh/authorized_keys. With -c they are one
# client's keys and run only that client's backup steps, through
# dunfeld_gate (a key that is already there gets confined); -f HOST lets that
# client pull from HOST (agent forwarding is allowed for it then). Without
# -c a key may run any command as USER. Where the backup directory is on
# btrfs it says whether snapshots will be subvolumes, and warns when the
# btrfs tool or the mount option user_subvol_rm_allowed is missing. Safe to
# run again.
set -eu

usage() {
    echo "usage: $0 [-p DIR] [-u USER [-k PUBKEYFILE [-c CLIENT [-f HOST]]]]" >&2
    exit 2
}

fail() {
    echo "$0: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
me=${0##*/}
# shellcheck source=dunfeld_lib
. "$here/dunfeld_lib"
prefix=/usr/sbin
user=
keys=
client=
pullhost=
while getopts p:u:k:c:f:h opt; do
    case $opt in
        p) prefix=$OPTARG ;;
        u) user=$OPTARG ;;
        k) keys=$OPTARG ;;
        c) client=$OPTARG ;;
        f) pullhost=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[ -z "$keys" ] || [ -n "$user" ] || usage
[ -z "$keys" ] || [ -r "$keys" ] || fail "cannot read $keys"
[ -z "$client" ] || [ -n "$keys" ] || usage
[ -z "$pullhost" ] || [ -n "$client" ] || usage
# The name becomes a word of the key's forced command: the rule the gate
# and the steps hold it to.
if [ -n "$client" ]; then checkclient "$client"; fi
case $pullhost in
    -* | *[!A-Za-z0-9.:-]*) fail "invalid host name '$pullhost'" ;;
esac

for tool in rsync flock find perl; do
    command -v "$tool" >/dev/null 2>&1 || echo "$0: warning: $tool is missing; the backup steps need it (Debian: apt-get install rsync)" >&2
done

# A running backup must never see a half-written script: copy, then rename.
[ -d "$prefix" ] || fail "$prefix does not exist"
put() {  # source name mode
    tmp=$prefix/.$2.$$
    cp "$here/$1" "$tmp"
    chmod "$3" "$tmp"
    mv -f "$tmp" "$prefix/$2"
}
# The library first: a step started meanwhile finds what it expects.
put dunfeld_lib dunfeld_lib 644
for name in dunfeld_prepare dunfeld_finished dunfeld_release dunfeld_record dunfeld_check; do put dunfeld "$name" 755; done
put dunfeld_prune dunfeld_prune 755
put dunfeld_gate dunfeld_gate 755
echo "installed $prefix/dunfeld_prepare, $prefix/dunfeld_finished, $prefix/dunfeld_release, $prefix/dunfeld_record, $prefix/dunfeld_check, $prefix/dunfeld_prune and $prefix/dunfeld_gate"
# The fleet report is built, not a script: the package keeps it beside this file.
if [ -f "$here/dunfeld_report" ]; then
    cp "$here/dunfeld_report" "$prefix/.dunfeld_report.$$" && chmod 755 "$prefix/.dunfeld_report.$$" &&
        mv -f "$prefix/.dunfeld_report.$$" "$prefix/dunfeld_report" && echo "installed $prefix/dunfeld_report"
fi

[ -n "$user" ] || exit 0

if ! getent passwd "$user" >/dev/null; then
    # '*' instead of a locked password: key logins work with or without PAM.
    useradd --create-home --shell /bin/sh --password '*' "$user"
    echo "created the user $user"
fi
entry=$(getent passwd "$user")
home=$(echo "$entry" | cut -d: -f6)
shell=$(echo "$entry" | cut -d: -f7)
case $shell in
    '' | */nologin | */false)
        fail "$user has no login shell ($shell), and the clients run commands as $user over ssh: give it one (usermod -s /bin/sh $user) or choose another user" ;;
esac
group=$(id -gn "$user")
[ -d "$home" ] || fail "the home directory of $user, $home, does not exist"

if [ ! -d "$home/backup" ]; then
    install -d -m 700 -o "$user" -g "$group" "$home/backup"
    # A new install keeps history by the calendar; an existing one keeps
    # the count policy it has.
    cat >"$home/backup/dunfeld.conf" <<'CONF'
# Retention (see dunfeld(8)): the newest complete snapshot of each of the
# last 7 days, 4 weeks and 12 months; none younger than minage goes.
retain=7d 4w 12m
minage=7d
# prune=timer: only the server's timer removes snapshots
# (systemctl enable --now dunfeld-prune@USER.timer), never a client's run.
# minfree=5
CONF
    chmod 644 "$home/backup/dunfeld.conf"
fi
echo "backups of $user go to $home/backup"
echo "a report on them every morning: systemctl enable --now dunfeld-report@$user.timer"

# On btrfs, runs through dunfeld_gate keep their snapshots as subvolumes
# (see dunfeld): they need the btrfs tool, and deleting an expired one at
# once needs the mount option user_subvol_rm_allowed.
if [ "$(stat -f -c %T "$home/backup")" = btrfs ]; then
    if ! command -v btrfs >/dev/null 2>&1; then
        echo "$0: warning: $home/backup is on btrfs but the btrfs tool is missing, so snapshots are hard-linked directories there (Debian: apt-get install btrfs-progs)" >&2
    elif ! findmnt -n -o OPTIONS -T "$home/backup" | tr , '\n' | grep -qx user_subvol_rm_allowed; then
        echo "$0: warning: the btrfs file system of $home/backup is not mounted with user_subvol_rm_allowed: expired snapshots are removed file by file instead of at once (add it to the mount options in /etc/fstab)" >&2
    else
        echo "snapshots of clients confined with -c are btrfs subvolumes in $home/backup"
    fi
fi
if [ "$(stat -f -c %T "$home/backup")" = btrfs ] && command -v btrfs >/dev/null 2>&1; then
    echo "back end: btrfs subvolumes for keys confined with -c: such a key cannot change a finished snapshot; it can remove snapshots only as the retention policy allows, and none with prune=timer"
else
    echo "back end: hard-linked directories: a key confined with -c cannot change a finished snapshot's files (the gate breaks every link it is asked to write through); it can remove snapshots only as the retention policy allows, and none with prune=timer"
fi

if [ -n "$keys" ]; then
    [ -d "$home/.ssh" ] || install -d -m 700 -o "$user" -g "$group" "$home/.ssh"
    auth=$home/.ssh/authorized_keys
    touch "$auth"
    added=0
    while IFS= read -r key || [ -n "$key" ]; do
        case $key in '' | '#'*) continue ;; esac
        if [ -n "$client" ]; then
            options=restrict
            gate="$prefix/dunfeld_gate $client"
            if [ -n "$pullhost" ]; then
                options=$options,agent-forwarding
                gate="$gate -f $pullhost"
            fi
            line="$options,command=\"$gate\" $key"
            grep -qxF -- "$line" "$auth" && continue
            # The same key with other options (or none) gives way to this line.
            blob=$(printf '%s\n' "$key" | awk '{ print $2 }')
            awk -v blob="$blob" '{ for (i = 1; i <= NF; i++) if ($i == blob) next; print }' "$auth" >"$auth.new"
            printf '%s\n' "$line" >>"$auth.new"
            mv -f "$auth.new" "$auth"
            added=$((added + 1))
        elif ! grep -qxF -- "$key" "$auth"; then
            printf '%s\n' "$key" >>"$auth"
            added=$((added + 1))
        fi
    done <"$keys"
    chown "$user:$group" "$auth"
    chmod 600 "$auth"
    echo "added $added key(s) to $auth"
    if [ -z "$client" ]; then
        echo "$0: warning: these keys may run any command as $user, and read and delete every client's backups; give each client its own key with -c CLIENT" >&2
    fi
fi
