#!/bin/sh
# Fetches Debian's statically linked BusyBox for mipsel into build/busybox
# (bin/busybox there), without installing it on the host: the package is
# downloaded and unpacked, never configured. Does nothing when it is there.
#
#   sh tools/fetch-busybox.sh [DIR]
set -e
dir=${1:-build/busybox}
[ -x "$dir/bin/busybox" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
# apt and dpkg may be busy with another build on this machine: wait for them.
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  $sudo dpkg --add-architecture mipsel
fi
if ! apt-cache show busybox-static:mipsel >/dev/null 2>&1; then
  apt_get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq busybox-static:mipsel 2>&1 | grep -v "unsandboxed" >&2 || true)
mkdir -p "$dir.tmp"
dpkg-deb -x "$work"/busybox-static_*_mipsel.deb "$dir.tmp"
# The binary sits in bin/ or usr/bin/ depending on the package's release.
found=
for f in "$dir.tmp/bin/busybox" "$dir.tmp/usr/bin/busybox"; do
  [ -f "$f" ] && found=$f && break
done
[ -n "$found" ] || { echo "fetch-busybox: no busybox in the package" >&2; exit 1; }
rm -rf "$dir"
mkdir -p "$dir/bin"
mv "$found" "$dir/bin/busybox"
chmod 755 "$dir/bin/busybox"
rm -rf "$dir.tmp"
echo "fetch-busybox: $dir/bin/busybox"
