#!/bin/sh
# Makes a minimal Debian root (debootstrap's minbase) that tests run
# programs in, or keeps the one made before, from the Debian archive that
# this machine's apt sources name: the Debian 11 root of the old-system
# tests (glibc_test.cpp: bullseye, glibc 2.31, with lua-lpeg), the Debian
# 12 root of the carried libraries (c_libraries_test.cpp: bookworm with
# nothing added, no Lua). With --arch ARCH (arm64), a root of that
# architecture: unpacked only (debootstrap's first stage, --foreign), as
# the root of the files that qemu-user gives the aarch64 programs (-L),
# since no program of it can run here to install it further; it takes no
# packages of its own for that reason.
#
#   sh debian_root.sh [--arch ARCH] SUITE ROOT [PACKAGE,...]
#
# Where no root can be made (not root, no debootstrap, no Debian archive in
# the sources, no network), it writes the reason to ROOT.unavailable and
# exits with 0: the tests then skip with that reason. debootstrap's output
# goes to ROOT.log.
set -u
PATH=/usr/sbin:/sbin:$PATH
export PATH
arch=
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch needs an architecture}
  shift 2
fi
if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ -n "$arch" ] && [ $# = 3 ]; }; then
  echo "usage: sh debian_root.sh [--arch ARCH] SUITE ROOT [PACKAGE,...]" \
       "(no PACKAGE with --arch)" >&2
  exit 2
fi
suite=$1
root=$2
include=${3:-}
title="Debian $suite${arch:+ $arch} root"
stamp=$root/.wrapnik-root
unavailable=$root.unavailable
log=$root.log

if [ -e "$stamp" ]; then
  echo "reusing the $title $root"
  exit 0
fi
rm -f "$unavailable"

skip() {
  echo "$*" > "$unavailable"
  echo "no $title: $*"
  exit 0
}

# The first archive of Debian's own (signed by its keyring) in the deb822
# sources, or of a classic "deb" line, that serves a release by its plain
# name: the security archive serves only "CODENAME-security".
archive() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         /debian-archive-keyring/ && /(^|\n)Types:[^\n]*deb( |\n|$)/ {
           uris = ""; plain = 0
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
             if ($i ~ /^Suites:/) {
               n = split($i, suites, /[ \t]+/)
               for (j = 2; j <= n; j++) if (suites[j] !~ /-/) plain = 1
             }
           }
           if (plain && uris != "") { split(uris, u, /[ \t]+/); print u[1]; exit }
         }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) !~ /-/) { print $i; exit }
         }' /etc/apt/sources.list
  fi
}

[ "$(id -u)" = 0 ] || skip "making it takes root (debootstrap, chroot)"
command -v debootstrap > /dev/null 2>&1 ||
  skip "debootstrap is not installed (./dev setup installs it)"
unshare --mount --propagation private true 2> /dev/null ||
  skip "no mount namespace of its own can be made here (unshare --mount)"
uri=$(archive | head -n 1)
[ -n "$uri" ] || skip "the apt sources of this machine name no Debian archive"

# In a mount namespace of its own, so that whatever debootstrap mounts in
# the new root goes away with it, also when it is stopped.
work=$root.new
rm -rf --one-file-system "$work"
mkdir -p "$(dirname "$root")"
echo "making the $title $root (debootstrap, up to 15 minutes)"
if [ -n "$arch" ]; then
  set -- --arch="$arch" --foreign --variant=minbase
else
  set -- --variant=minbase ${include:+--include="$include"}
fi
if ! timeout 900 unshare --mount --propagation private \
       debootstrap "$@" "$suite" "$work" "$uri" > "$log" 2>&1; then
  rm -rf --one-file-system "$work"
  skip "debootstrap could not make it (no network to the package archive?): see $log"
fi
touch "$work/.wrapnik-root"
rm -rf --one-file-system "$root"
mv "$work" "$root"
echo "made the $title $root"
