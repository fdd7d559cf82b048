#!/bin/sh
# Runs a cross-built program under Wine: wine-run.sh PREFIX PROGRAM ARGS...
# The prefix lives in the build tree, so no test touches the user's ~/.wine.
WINEPREFIX=$1
shift
export WINEPREFIX WINEDEBUG=-all
exec wine "$@"
