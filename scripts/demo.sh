#!/usr/bin/env bash
# A real backup on a fresh machine: installs what is missing, builds, lays out
# a self-contained install in demo/, backs up a directory (a generated sample
# tree unless one is given) to a local destination, and shows the result.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELMERE_TESTS=OFF >/dev/null
ninja -C build-release quelmere

demo=$top/demo
source_dir=${1:-$demo/sample}
mkdir -p "$demo/bin" "$demo/etc" "$demo/destination"
install -m 755 build-release/quelmere "$demo/bin/quelmere.exe"
# The install layout is recognised by these two names beside each other.
ln -sf "$(command -v ssh)" "$demo/bin/ssh.exe"
if [ $# -eq 0 ] && [ ! -d "$demo/sample" ]; then
    mkdir -p "$demo/sample/docs" "$demo/sample/photos"
    for i in $(seq 1 20); do echo "note $i" > "$demo/sample/docs/note$i.txt"; done
    head -c 200000 /dev/urandom > "$demo/sample/photos/picture.raw"
fi
cat > "$demo/etc/quelmere.conf" <<CONF
# Backs up one directory into $demo/destination, no server needed.
standalone=1
root=$source_dir
backupdir=$demo/destination
bwlimit=0
syslog=0
CONF

status=0
(cd "$demo" && ./bin/quelmere.exe) || status=$?
echo
echo "== exit status: $status"
echo "== what the backup holds ($demo/destination):"
find "$demo/destination" -maxdepth 2 | sort
echo "   ($(find "$demo/destination" -type f | wc -l) files)"
echo "== log files ($demo/logs):"
ls -1 "$demo/logs"
exit "$status"
