#!/bin/sh
# Builds the root file system's staging directory (Debian's static BusyBox,
# its applet links and the files of skel/) and writes it as a UBIFS volume
# "rootfs" into a NAND image file of the board. Rebuilds only when BusyBox,
# the image writer or anything here is newer than the image.
#   make_rootfs.sh BUSYBOX WRITER OUT_DIR [PROGRAM_DIR]
# From PROGRAM_DIR (the project's MIPS programs of a build), the console
# session check's two helpers are installed: shell_fault.elf as /bin/fault
# (a program that faults) and pty_shell.elf as /bin/pty_shell (runs a
# program on a pseudo-terminal, as script does), and dhcp_client.elf, the
# box's DHCP client, as /sbin/dhcp_client (/etc/init.d/network runs it),
# and udp_line.elf as /bin/udp_line (a datagram sent or received: the
# network checks' UDP on the box), and sleep.elf as /bin/sleep in place of
# BusyBox's applet (which needs floating point the box cannot run; see
# NOTES.md here).
# leaves OUT_DIR/staging and OUT_DIR/nand.img (with its UBI image beside it,
# OUT_DIR/nand.img.ubi).
set -e
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
mkdir -p "$3"
busybox=$(abs "$1") writer=$(abs "$2") out=$(abs "$3")
programs= progdir=
if [ -n "$4" ]; then
  progdir=$(cd "$4" && pwd)
  programs="$progdir/shell_fault.elf $progdir/pty_shell.elf $progdir/dhcp_client.elf $progdir/udp_line.elf $progdir/sleep.elf"
fi
here=$(cd "$(dirname "$0")" && pwd)
image=$out/nand.img
# Without BusyBox (not fetched yet) there is no image: status 77 tells
# CTest to skip the checks that need it.
[ -x "$busybox" ] || { echo "make_rootfs.sh: no BusyBox at $busybox (make busybox)" >&2; exit 77; }
[ -x "$writer" ] || { echo "make_rootfs.sh: no image writer at $writer" >&2; exit 2; }
if [ -f "$image" ] && [ -f "$image.ubi" ] &&
   [ -z "$(find "$here" "$busybox" "$writer" $programs -newer "$image.ubi" 2>/dev/null | head -n 1)" ]; then
  exit 0
fi
PATH=$PATH:/usr/sbin:/sbin

staging=$out/staging
rm -rf "$staging"
mkdir -p "$staging"
cp -R "$here/skel/." "$staging/"
cd "$staging"
mkdir -p bin sbin usr/bin usr/sbin proc sys dev tmp root mnt var
chmod 1777 tmp
chmod 700 root
cp "$busybox" bin/busybox
chmod 755 bin/busybox

# The applet names are one run of NUL-terminated strings in the binary,
# sorted, starting with "[" and "[[". Every applet is linked in /bin, which
# is on every PATH; init also answers as /sbin/init.
applets=$(tr '\0' '\n' <bin/busybox | awk '
  started { if ($0 !~ /^[a-z0-9][a-z0-9_.-]*$/) exit; print; next }
  prev == "[" && $0 == "[[" { started = 1 }
  { prev = $0 }')
count=$(echo "$applets" | wc -l)
[ "$count" -gt 100 ] || { echo "make_rootfs.sh: found only $count applets in $busybox" >&2; exit 1; }
ln -s busybox 'bin/['
ln -s busybox 'bin/[['
for a in $applets; do
  [ -e "bin/$a" ] || ln -s busybox "bin/$a"
done
ln -s ../bin/busybox sbin/init
if [ -n "$programs" ]; then
  cp "$progdir/shell_fault.elf" bin/fault
  cp "$progdir/pty_shell.elf" bin/pty_shell
  chmod 755 bin/fault bin/pty_shell
  cp "$progdir/dhcp_client.elf" sbin/dhcp_client
  chmod 755 sbin/dhcp_client
  cp "$progdir/udp_line.elf" bin/udp_line
  chmod 755 bin/udp_line
  rm -f bin/sleep
  cp "$progdir/sleep.elf" bin/sleep
  chmod 755 bin/sleep
  # BusyBox's shell runs its own applets before looking on PATH, by name:
  # renamed in the applet table ("sleeP", which keeps the table sorted),
  # BusyBox has no sleep of its own, and every shell finds /bin/sleep.
  names=$(grep -obUaP '\[\x00\[\[\x00' bin/busybox | head -n 1 | cut -d: -f1)
  at=$(grep -obUaP '\x00sleep\x00' bin/busybox | cut -d: -f1 | awk -v n="$names" '$1 > n { print; exit }')
  [ -n "$names" ] && [ -n "$at" ] || { echo "make_rootfs.sh: no sleep applet in $busybox" >&2; exit 1; }
  printf P | dd of=bin/busybox bs=1 seek=$((at + 5)) conv=notrunc status=none
fi
cd - >/dev/null

# The volume as mkfs.ubifs makes it: files owned by root, nodes from the
# device table, and both compressors (LZO where it does about as well).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f "$image" "$image.ubi"
MKFS_UBIFS_OPTIONS="-U -D $here/device_table.txt -x favor_lzo" \
  sh "$here/../nand/make_nand_image.sh" "$writer" "$staging" "$image"
echo "make_rootfs.sh: $image ($count applets)"
