#!/bin/sh
# wine_server.sh start|stop PREFIX
#
# start: makes the Wine prefix PREFIX when it does not exist yet and starts
# a persistent wineserver for it, so that the test programs start quickly.
# stop: stops that prefix's server, and nothing else.
set -eu
action=$1
prefix=$2
# A prefix made without WINEARCH is 64-bit wherever wine64 is installed.
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
log="$prefix.log"

case $action in
start)
  mkdir -p "$prefix"
  # The server and the services that wineboot starts outlive this script;
  # their output goes to the log so that they hold none of ctest's pipes.
  : >"$log"
  # A server that still runs for this prefix (status 2) will do.
  wineserver -p </dev/null >>"$log" 2>&1 || [ $? = 2 ]
  if [ ! -f "$prefix/system.reg" ] && ! wineboot -i </dev/null >>"$log" 2>&1
  then
    cat "$log"
    exit 1
  fi
  ;;
stop)
  wineserver -k </dev/null >>"$log" 2>&1 || true
  ;;
*)
  echo "usage: $0 start|stop PREFIX" >&2
  exit 2
  ;;
esac
