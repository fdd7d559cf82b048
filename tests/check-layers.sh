#!/usr/bin/env bash
# Fails when an #include in src/ points up a layer or sideways between
# winsnap and notify, or when modules (a .h with its .cpp) include each other
# in a circle. The layers, top to bottom:
#   main (src/quelmere.cpp, src/dunfeld.cpp) -> {run, report, server}
#     -> {winsnap, notify, settings} -> protocol -> logexec -> util -> platform
# protocol holds what client, report and server all speak.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
rank() {
    case $1 in
        run | report | server) echo 6 ;; winsnap | notify | settings) echo 5 ;; protocol) echo 4 ;;
        logexec) echo 3 ;; util) echo 2 ;; platform) echo 1 ;; *) echo 0 ;;
    esac
}
bad=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
    rel=${file#"$src"/}
    module=${rel%.*}
    from=${rel%%/*}
    while IFS= read -r to; do
        [ "$to" != "$module" ] && echo "$module $to" >>"$edges"
        [ "$from" = "$rel" ] && continue  # main includes anything
        layer=${to%%/*}
        if [ "$(rank "$from")" -eq 0 ] || [ "$(rank "$layer")" -eq 0 ]; then
            echo "$rel includes $to.h: $from or $layer is no known layer" >&2
            bad=$((bad + 1))
        elif [ "$layer" != "$from" ] && [ "$(rank "$layer")" -ge "$(rank "$from")" ]; then
            echo "$rel includes $to.h: $from may include only lower layers" >&2
            bad=$((bad + 1))
        fi
    done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*/[^"]*\)\.h".*|\1|p' "$file")
    # An include without its directory would slip past the layer test.
    if grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]*"' "$file" >&2; then
        echo "$rel: include our headers by their directory" >&2
        bad=$((bad + 1))
    fi
done < <(find "$src" -name '*.h' -o -name '*.cpp')
[ "$bad" -eq 0 ] || { echo "layers: $bad includes break the layers" >&2; exit 1; }
# tsort names the modules of a circle on its standard error.
tsort "$edges" >/dev/null || { echo "layers: modules include each other in a circle" >&2; exit 1; }
echo "layers: no include points up, no circle"
