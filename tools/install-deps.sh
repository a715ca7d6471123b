#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -e
packages="clang lld llvm cmake ninja-build libgtest-dev libbenchmark-dev zlib1g-dev liblzo2-dev mtd-utils"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
