#!/bin/sh
# run-events.sh QUELMERE_EXE WINEPREFIX: starts quelmere.exe the way a
# scheduled task does (full path, another working directory, no console
# input) in a fresh install tree, for a run that fails (no roots), and
# checks the events it wrote. Wine keeps no event log of its own: it shows
# each ReportEventW call on its debug channels (advapi: source handle, type,
# category, id; eventlog: the text), which is what is read here.
set -eu
exe=$1
export WINEPREFIX=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app/bin" "$work/app/etc" "$work/elsewhere"
cp "$exe" "$work/app/bin/quelmere.exe"
cp "$exe" "$work/app/bin/ssh.exe"  # marks the install; a standalone run starts no ssh
: >"$work/app/etc/defaults"
printf 'standalone=1\nroot= \nsyslog=1\nclient=pc1\n' >"$work/app/etc/quelmere.conf"
status=0
(cd "$work/elsewhere" && WINEDEBUG=fixme+advapi,trace+eventlog,warn+eventlog,err+eventlog \
    wine "$work/app/bin/quelmere.exe" </dev/null >"$work/out" 2>"$work/err") || status=$?
fail() {
    echo "$1" >&2
    echo "--- standard output" >&2; cat "$work/out" >&2
    echo "--- Wine's debug output" >&2; grep -i event "$work/err" >&2 || true
    exit 1
}
[ "$status" = 1 ] || fail "exit status $status, expected 1"
# Type and id of every event, in order: started (information, 1), the two
# error lines (error, 10), failed (error, 3).
events=$(sed -n 's/.*ReportEventW ([0-9A-Fa-f]*,0x\([0-9a-f]*\),0x0000,0x\([0-9a-f]*\),.*/\1 \2/p' "$work/err" | tr '\n' ' ')
expected="0004 00000001 0001 0000000a 0001 0000000a 0001 00000003 "
[ "$events" = "$expected" ] || fail "events: $events; expected: $expected"
for text in 'starting daily backup of pc1 to the local directory backup' 'no volumes to backup' 'backup failed'; do
    grep -q "eventlog:ReportEventW L\"$text\"" "$work/err" || fail "no event with the text: $text"
done
grep -q 'RegisterEventSourceW ((null),L"quelmere")' "$work/err" || fail "no event source quelmere"
echo "events: $events"
