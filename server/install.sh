#!/bin/sh
# Sets up a backup server for quelmere clients, as root:
#
#   install.sh [-p DIR] [-u USER [-k PUBKEYFILE]]
#
# Installs dunfeld_prepare, dunfeld_finished and dunfeld_release into
# /usr/sbin (or DIR).
# With -u, also the account the clients log in as: created when missing,
# with its backup directory ~USER/backup (mode 700); with -k, the clients'
# public keys are added to ~USER/.ssh/authorized_keys. Safe to run again.
set -eu

usage() {
    echo "usage: $0 [-p DIR] [-u USER [-k PUBKEYFILE]]" >&2
    exit 2
}

fail() {
    echo "$0: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
prefix=/usr/sbin
user=
keys=
while getopts p:u:k:h opt; do
    case $opt in
        p) prefix=$OPTARG ;;
        u) user=$OPTARG ;;
        k) keys=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[ -z "$keys" ] || [ -n "$user" ] || usage
[ -z "$keys" ] || [ -r "$keys" ] || fail "cannot read $keys"

for tool in rsync flock find; do
    command -v "$tool" >/dev/null 2>&1 || echo "$0: warning: $tool is missing; the backup steps need it (Debian: apt-get install rsync)" >&2
done

# A running backup must never see a half-written script: copy, then rename.
[ -d "$prefix" ] || fail "$prefix does not exist"
for name in dunfeld_prepare dunfeld_finished dunfeld_release; do
    tmp=$prefix/.$name.$$
    cp "$here/dunfeld" "$tmp"
    chmod 755 "$tmp"
    mv -f "$tmp" "$prefix/$name"
done
echo "installed $prefix/dunfeld_prepare, $prefix/dunfeld_finished and $prefix/dunfeld_release"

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
fi
echo "backups of $user go to $home/backup"

if [ -n "$keys" ]; then
    [ -d "$home/.ssh" ] || install -d -m 700 -o "$user" -g "$group" "$home/.ssh"
    auth=$home/.ssh/authorized_keys
    touch "$auth"
    added=0
    while IFS= read -r key || [ -n "$key" ]; do
        case $key in '' | '#'*) continue ;; esac
        if ! grep -qxF -- "$key" "$auth"; then
            printf '%s\n' "$key" >>"$auth"
            added=$((added + 1))
        fi
    done <"$keys"
    chown "$user:$group" "$auth"
    chmod 600 "$auth"
    echo "added $added key(s) to $auth"
fi
