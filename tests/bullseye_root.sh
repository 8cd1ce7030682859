#!/bin/sh
# Makes the Debian 11 root that the old-system tests (glibc_test.cpp) run
# in, or keeps the one made before: a minimal bullseye (glibc 2.31) with
# lua-lpeg, from the Debian archive that this machine's apt sources name.
# With ARCH (arm64), one of that architecture: unpacked only (debootstrap's
# first stage, --foreign), as the root of the files that qemu-user gives
# the aarch64 programs (-L), since no program of it can run here otherwise.
#
#   sh bullseye_root.sh ROOT [ARCH]
#
# Where no root can be made (not root, no debootstrap, no Debian archive in
# the sources, no network), it writes the reason to ROOT.unavailable and
# exits with 0: the tests then skip with that reason. debootstrap's output
# goes to ROOT.log.
set -u
PATH=/usr/sbin:/sbin:$PATH
export PATH
root=$1
arch=${2:-}
stamp=$root/.wrapnik-root
unavailable=$root.unavailable
log=$root.log

if [ -e "$stamp" ]; then
  echo "reusing the Debian 11 root $root"
  exit 0
fi
rm -f "$unavailable"

skip() {
  echo "$*" > "$unavailable"
  echo "no Debian 11 root: $*"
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
echo "making the Debian 11 root $root (debootstrap, up to 15 minutes)"
if [ -n "$arch" ]; then
  set -- --arch="$arch" --foreign --variant=minbase
else
  set -- --variant=minbase --include=lua-lpeg
fi
if ! timeout 900 unshare --mount --propagation private \
       debootstrap "$@" bullseye "$work" "$uri" > "$log" 2>&1; then
  rm -rf --one-file-system "$work"
  skip "debootstrap could not make it (no network to the package archive?): see $log"
fi
touch "$work/.wrapnik-root"
rm -rf --one-file-system "$root"
mv "$work" "$root"
echo "made the Debian 11 root $root"
