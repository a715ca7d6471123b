#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing,
# and unpacks the sources of zlib and LZO that the target image is built
# with (into build/deps; nothing of theirs is kept in the tree).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
packages="clang lld llvm cmake ninja-build libgtest-dev libbenchmark-dev zlib1g-dev liblzo2-dev mtd-utils fdisk gdisk parted e2fsprogs dpkg-dev bzip2 xz-utils rng-tools5 ent pciutils tshark dosfstools mtools libslirp-dev gdb-multiarch liburcu-dev libssl-dev xcvt pngcheck imagemagick kbd console-data strace dnsmasq-base netcat-openbsd iputils-ping"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi

# The versions the kernel's zlib and LZO bindings are written against.
zlib_version=1:1.2.13.dfsg-1
lzo_version=2.10-2
deps=$root/build/deps
[ -f "$deps/zlib/zlib.h" ] && [ -f "$deps/lzo2/minilzo/minilzo.c" ] && exit 0

# A private apt configuration with a deb-src entry, so the system's own
# sources and state stay untouched.
apt=$deps/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$deps/download"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  > "$apt/sources.list"
cat > "$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "$(id -un)";
CONF
export APT_CONFIG="$apt/apt.conf"
apt-get update -qq
(cd "$deps/download" && apt-get source -qq --download-only "zlib=$zlib_version" "lzo2=$lzo_version")
rm -rf "$deps/zlib" "$deps/lzo2"
dpkg-source --no-check -x "$deps/download/zlib_${zlib_version#1:}.dsc" "$deps/zlib" >/dev/null
dpkg-source --no-check -x "$deps/download/lzo2_$lzo_version.dsc" "$deps/lzo2" >/dev/null
echo "unpacked zlib $zlib_version and lzo2 $lzo_version into build/deps"
