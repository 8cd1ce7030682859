#!/bin/sh
# wine_server.sh start|stop PREFIX ARCH
#
# start: makes the Wine prefix PREFIX of WINEARCH ARCH when it does not
# exist yet and starts a persistent wineserver for it, so that the test
# programs start quickly. stop: stops that prefix's server, and nothing
# else, and removes its TMPDIR.
#
# The server keeps its socket in a directory under TMPDIR, PREFIX.tmp here;
# every Wine process of the prefix must be given the same TMPDIR to find it
# (the harness does: Target::wine_tmpdir).
set -eu
action=$1
prefix=$2
arch=$3
# A prefix made without WINEARCH is 64-bit wherever wine64 is installed.
export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$prefix.tmp"
log="$prefix.log"

case $action in
start)
  mkdir -p "$prefix" "$TMPDIR"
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
  # -k ends the server and waits for it.
  wineserver -k </dev/null >>"$log" 2>&1 || true
  rm -rf "$TMPDIR"
  ;;
*)
  echo "usage: $0 start|stop PREFIX ARCH" >&2
  exit 2
  ;;
esac
