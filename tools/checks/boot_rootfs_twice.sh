#!/bin/sh
# Boots the root-image board twice on one NAND image whose /sbin/init is
# the ubifs_persist program: the first boot writes, fsyncs and syncs
# /persist.txt and restarts the board; the second boot finds the file with
# what the first wrote. Each boot ends in the restart (status 100).
#   boot_rootfs_twice.sh BOARD_PROGRAM IMAGE_WRITER BOARD_FILE PERSIST_PROGRAM
set -e
prog=$1 writer=$2 board=$3 init=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/sbin" "$work/root/dev" "$work/root/etc"
cp "$init" "$work/root/sbin/init"
chmod 755 "$work/root/sbin/init"
echo zelvo >"$work/root/etc/hostname"
sh "$here/../nand/make_nand_image.sh" "$writer" "$work/root" "$work/nand.img" 2>/dev/null >/dev/null
sed "s#^image = .*#image = $work/nand.img#" "$board" >"$work/board"

# boot N EXPECTED: boots once and needs the line EXPECTED in the log.
boot() {
  set +e
  "$prog" --board "$work/board" --virtual-time </dev/null >"$work/raw$1" 2>&1
  rc=$?
  set -e
  tr -d '\r' <"$work/raw$1" >"$work/out$1"
  echo "== boot $1"
  cat "$work/out$1"
  [ "$rc" = 100 ] || { echo "boot $1: board exited with $rc, expected 100 (restart)"; exit 1; }
  grep -qxF "$2" "$work/out$1" || { echo "boot $1: missing \"$2\""; exit 1; }
}
boot 1 "persist: wrote /persist.txt"
boot 2 "persist: found written by the first boot"
echo "the file the first boot wrote was there on the second"
