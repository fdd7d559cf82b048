#!/bin/sh
# Sets up a backup server for quelmere clients, as root:
#
#   install.sh [-p DIR] [-u USER [-d BACKUPDIR] [-k PUBKEYFILE [-c CLIENT [-f HOST] [-r] | -R NAME]]]
#
# Installs the server program under each name a client, a key or a timer
# calls: dunfeld_prepare, dunfeld_finished, dunfeld_release, dunfeld_record,
# dunfeld_check, dunfeld_gate, dunfeld_prune and dunfeld_report, into
# /usr/sbin (or DIR). The program is the one beside this file (the package's
# /usr/share/quelmere-server/); from a checkout it is built first.
#
# With -u, also the account the clients log in as: created when missing,
# with its backup directory (~USER/backup, or -d BACKUPDIR, which must
# exist: a backup disk mounted there) and a dunfeld.conf with the calendar
# retention policy where there is none in a directory that holds no
# client's backups yet; with -k, public keys are added to
# ~USER/.ssh/authorized_keys. With -c they are one client's keys and run only
# that client's backup steps, through dunfeld_gate (a key that is already
# there gets confined); -f HOST lets that client pull from HOST (agent
# forwarding is allowed for it then); with -r (--read-only) too, the key may
# only read that client's snapshots (restores from a replica). With -R NAME
# the keys are a replica's: they read the catalog and the complete snapshots
# of every client, and nothing else. Without -c or -R a key may run any
# command as USER. Safe to run again.
#
# Everything in the account's home is written as the account itself: a link
# the account planted there leads only where it could write anyway.
set -eu

usage() {
    echo "usage: $0 [-p DIR] [-u USER [-d BACKUPDIR] [-k PUBKEYFILE [-c CLIENT [-f HOST] [-r] | -R NAME]]]" >&2
    exit 2
}

fail() {
    echo "$0: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
prefix=/usr/sbin
user=
backupdir=
keys=
client=
pullhost=
readonly=
replica=
for arg; do
    shift
    case $arg in --read-only) set -- "$@" -r ;; *) set -- "$@" "$arg" ;; esac
done
while getopts p:u:d:k:c:f:rR:h opt; do
    case $opt in
        p) prefix=$OPTARG ;;
        u) user=$OPTARG ;;
        d) backupdir=$OPTARG ;;
        k) keys=$OPTARG ;;
        c) client=$OPTARG ;;
        f) pullhost=$OPTARG ;;
        r) readonly=1 ;;
        R) replica=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[ -z "$keys" ] || [ -n "$user" ] || usage
[ -z "$backupdir" ] || [ -n "$user" ] || usage
[ -z "$keys" ] || [ -r "$keys" ] || fail "cannot read $keys"
[ -z "$client" ] || [ -n "$keys" ] || usage
[ -z "$pullhost" ] || [ -n "$client" ] || usage
[ -z "$readonly" ] || [ -n "$client" ] || usage
[ -z "$replica" ] || { [ -n "$keys" ] && [ -z "$client" ]; } || usage
# A name becomes a word of the key's forced command: the rule the gate and
# the steps hold it to.
checkname() {  # what name
    printf '%s\n' "$2" | grep -Eqx '[A-Za-z0-9_][A-Za-z0-9_-]*([.][A-Za-z0-9_-]+)*' &&
        [ "$(printf '%s\n' "$2" | wc -l)" -eq 1 ] ||
        fail "invalid $1 name '$2': use letters, digits, '_', '-' and single dots between them"
}
if [ -n "$client" ]; then checkname client "$client"; fi
if [ -n "$replica" ]; then checkname replica "$replica"; fi
case $pullhost in
    -* | *[!A-Za-z0-9.:-]*) fail "invalid host name '$pullhost'" ;;
esac
case $backupdir in
    '' | /*) ;;
    *) fail "the backup directory must be given from the root: $backupdir" ;;
esac
case $backupdir in *[!A-Za-z0-9_./-]*) fail "the backup directory may hold letters, digits, '_', '-', '.' and '/': $backupdir" ;; esac

for tool in rsync bwrap; do
    command -v "$tool" >/dev/null 2>&1 ||
        echo "$0: warning: $tool is missing; the backup steps need it (Debian: apt-get install rsync bubblewrap)" >&2
done

# The program: beside this file, or built from the checkout this file is in.
program=$here/dunfeld
if [ ! -x "$program" ] && [ -f "$here/../CMakeLists.txt" ]; then
    echo "building the server program in $here/../build-server"
    cmake -S "$here/.." -B "$here/../build-server" -DCMAKE_BUILD_TYPE=Release -DQUELMERE_TESTS=OFF \
        -DQUELMERE_MAN=OFF >/dev/null && cmake --build "$here/../build-server" --target dunfeld >/dev/null ||
        fail "cannot build the server program (bash scripts/install-deps.sh installs what it needs)"
    program=$here/../build-server/server/dunfeld
fi
[ -x "$program" ] || fail "the server program is missing beside $0"

# A running backup must never see a half-written program: copy, then rename.
[ -d "$prefix" ] || fail "$prefix does not exist"
cp "$program" "$prefix/.dunfeld.$$"
chmod 755 "$prefix/.dunfeld.$$"
mv -f "$prefix/.dunfeld.$$" "$prefix/dunfeld"
names="dunfeld_prepare dunfeld_finished dunfeld_release dunfeld_record dunfeld_check dunfeld_gate dunfeld_prune dunfeld_report dunfeld_replicate"
for name in $names; do
    ln -sfn dunfeld "$prefix/.$name.$$"
    mv -fT "$prefix/.$name.$$" "$prefix/$name"
done
# What the earlier scripts shared; the program holds it now.
rm -f "$prefix/dunfeld_lib"
echo "installed $prefix/dunfeld as $(echo $names | sed 's/ /, /g')"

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
[ -d "$home" ] || fail "the home directory of $user, $home, does not exist"
[ "$(id -u "$user")" != 0 ] || fail "the backups must not belong to root: choose another user"

# Runs a shell script as the account, with $1... as its arguments.
asuser() {
    script=$1
    shift
    runuser -u "$user" -- /bin/sh -c "cd / && $script" sh "$@"
}

dir=${backupdir:-$home/backup}
if [ -z "$backupdir" ]; then
    asuser '[ -d "$1" ] || [ -L "$1" ] || mkdir -m 700 "$1"' "$dir" || fail "cannot create $dir"
fi
asuser '[ -d "$1" ] && [ ! -L "$1" ] && [ -w "$1" ]' "$dir" ||
    fail "$dir must be a directory (not a link) that $user can write: create it, or mount the backup disk there and chown it to $user"
# A new backup directory keeps history by the calendar; one that holds
# backups already keeps the policy it has.
if asuser '[ ! -e "$1/dunfeld.conf" ] && [ ! -L "$1/dunfeld.conf" ] && [ -z "$(ls -A "$1")" ]' "$dir"; then
    asuser 'umask 022 && cat > "$1/dunfeld.conf"' "$dir" <<'CONF'
# The backup server's settings (see dunfeld(8)).
# Retention: the newest complete snapshot of each of the last 7 days,
# 4 weeks and 12 months; none younger than minage goes.
retain=7d 4w 12m
minage=7d
# prune=timer: only the server's timer removes snapshots
# (systemctl enable --now dunfeld-prune@USER.timer), never a client's run.
# minfree=5
#
# The morning report (systemctl enable --now dunfeld-report@USER.timer)
# mails when a client is late or failing; set where to, and how:
# reportmail=admin@example.org
# smtpserver=mail.example.org:587
# smtpuser=backup-reports
# smtppasswordfile=/home/USER/.smtp-password
# clients=pc1 pc2
CONF
    echo "wrote $dir/dunfeld.conf (calendar retention; the report's mail is one line away)"
fi
echo "backups of $user go to $dir"
echo "a report on them every morning: set reportmail in $dir/dunfeld.conf, then systemctl enable --now dunfeld-report@$user.timer"

# Each client's rsync runs in a sandbox of that client's own directory.
if ! asuser 'bwrap --unshare-all --ro-bind / / true' >/dev/null 2>&1; then
    echo "$0: warning: $user cannot start bubblewrap's sandbox (install bubblewrap, allow unprivileged user namespaces): confined clients' transfers fail until it can, or set confine=0 in $dir/dunfeld.conf" >&2
fi

# On btrfs, runs through dunfeld_gate keep their snapshots as subvolumes;
# deleting an expired one at once needs the mount option user_subvol_rm_allowed.
if [ "$(stat -f -c %T "$dir")" = btrfs ]; then
    if ! findmnt -n -o OPTIONS -T "$dir" | tr , '\n' | grep -qx user_subvol_rm_allowed; then
        echo "$0: warning: the btrfs file system of $dir is not mounted with user_subvol_rm_allowed: expired snapshots are removed file by file instead of at once (add it to the mount options in /etc/fstab)" >&2
    else
        echo "snapshots of clients confined with -c are btrfs subvolumes in $dir"
    fi
    echo "back end: btrfs subvolumes for keys confined with -c: such a key cannot change a finished snapshot; it can remove snapshots only as the retention policy allows, and none with prune=timer"
else
    echo "back end: hard-linked directories: a key confined with -c cannot change a finished snapshot's files (the gate breaks every link it is asked to write through); it can remove snapshots only as the retention policy allows, and none with prune=timer"
fi

[ -n "$keys" ] || exit 0
gate="$prefix/dunfeld_gate"
options=
if [ -n "$client" ]; then
    options=restrict
    gate="$gate $client"
    if [ -n "$pullhost" ]; then
        options=$options,agent-forwarding
        gate="$gate -f $pullhost"
    fi
    if [ -n "$readonly" ]; then gate="$gate --read-only"; fi
    if [ -n "$backupdir" ]; then gate="$gate -d $backupdir"; fi
elif [ -n "$replica" ]; then
    options=restrict
    gate="$gate --replica $replica"
    if [ -n "$backupdir" ]; then gate="$gate -d $backupdir"; fi
fi
# The new lines are worked out by root in a directory of its own, then
# written by the account into its own ~/.ssh.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
asuser '[ ! -f "$1" ] || cat "$1"' "$home/.ssh/authorized_keys" >"$work/old" ||
    fail "cannot read $home/.ssh/authorized_keys"
cp "$work/old" "$work/new"
added=0
while IFS= read -r key || [ -n "$key" ]; do
    case $key in '' | '#'*) continue ;; esac
    if [ -n "$options" ]; then
        line="$options,command=\"$gate\" $key"
        grep -qxF -- "$line" "$work/new" && continue
        # The same key with other options (or none) gives way to this line.
        blob=$(printf '%s\n' "$key" | awk '{ print $2 }')
        awk -v blob="$blob" '{ for (i = 1; i <= NF; i++) if ($i == blob) next; print }' "$work/new" >"$work/next"
        printf '%s\n' "$line" >>"$work/next"
        mv "$work/next" "$work/new"
        added=$((added + 1))
    elif ! grep -qxF -- "$key" "$work/new"; then
        printf '%s\n' "$key" >>"$work/new"
        added=$((added + 1))
    fi
done <"$keys"
asuser 'umask 077 && { [ -d "$1/.ssh" ] && [ ! -L "$1/.ssh" ] || mkdir -m 700 "$1/.ssh"; } &&
    cat > "$1/.ssh/.authorized_keys.new" && chmod 600 "$1/.ssh/.authorized_keys.new" &&
    mv -fT "$1/.ssh/.authorized_keys.new" "$1/.ssh/authorized_keys"' "$home" <"$work/new" ||
    fail "cannot write $home/.ssh/authorized_keys"
echo "added $added key(s) to $home/.ssh/authorized_keys"
if [ -z "$options" ]; then
    echo "$0: warning: these keys may run any command as $user, and read and delete every client's backups; give each client its own key with -c CLIENT" >&2
fi
