#!/bin/sh
# The disk-and-stick board from its shell, as a person at the console uses
# it, with media made afresh by the host's tools:
#  1. a session piped in at once, before the board has booted (no leading
#     wait): mount the ext4 disk and the FAT stick, copy files both ways,
#     compare digests, unmount. Every line runs: each leaves a numbered
#     marker, and all must be there.
#  2. a copy from the stick while the stick is pulled (Ctrl-A U 1 in the
#     input): the copy fails with an error, the shell goes on, the kernel
#     log shows the disconnect; plugged back (Ctrl-A U 1 again), the stick
#     mounts again.
#  3. afterwards, on the host: e2fsck -fn and fsck.fat -n find nothing to
#     fix, and the files each side wrote have the digests of what was copied.
#   disk_stick_session.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE MAKE_DISKS
set -e
prog=$1 board=$2 image=$3 make_disks=$4
PATH=$PATH:/usr/sbin:/sbin
# No image where BusyBox was not fetched, no host tools to make or check
# the media: skipped (CTest's status 77).
[ -f "$image" ] || { echo "disk and stick: no root image at $image"; exit 77; }
for tool in mke2fs mkfs.fat e2fsck fsck.fat debugfs mcopy md5sum; do
  command -v $tool >/dev/null 2>&1 || { echo "disk and stick: no $tool on this host"; exit 77; }
done
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# The board writes into its media: this run gets its own.
cp --sparse=always "$image" "$work/nand.img"
sh "$make_disks" --fresh "$work/disks" >/dev/null
sed -e "s#^image = build/rootfs/nand.img#image = $work/nand.img#" -e "s#^image = build/disks/#image = $work/disks/#" \
  "$board" >"$work/board"
grep -q "$work/disks/stick.img" "$work/board" || { echo "disk and stick: the board file names no stick image"; exit 1; }
export MTOOLS_SKIP_CHECK=1
mcopy -n -i "$work/disks/stick.img" ::/README.TXT "$work/stick-readme" 2>/dev/null ||
  { echo "disk and stick: the stick image has no README.TXT"; exit 1; }
debugfs -R "dump /sample.bin $work/disk-sample" "$work/disks/disk.img" >/dev/null 2>&1

mkfifo "$work/keys"
"$prog" --board "$work/board" <"$work/keys" >"$work/raw" 2>&1 &
pid=$!
exec 3>"$work/keys"

transcript() { tr -d '\r' <"$work/raw"; }
fail() {
  transcript
  echo "disk and stick: $*"
  exit 1
}
# Waits until a transcript line matches the pattern (a grep expression).
wait_for() {
  tries=0
  until transcript | grep -q -e "$1"; do
    kill -0 "$pid" 2>/dev/null || fail "the board ended while waiting for: $1"
    tries=$((tries + 1))
    [ $tries -lt $((${2:-120} * 10)) ] || fail "timed out waiting for: $1"
    sleep 0.1
  done
}

# 1. Typed ahead of the boot. The markers print their number and the status
# of what ran before them; "@@" "M" keeps the echoed command line from
# matching.
n=0
session=
line() {
  n=$((n + 1))
  session="$session$1; echo \"@@\"\"M$n \$?\"
"
}
line "mkdir -p /mnt/disk /mnt/stick"
# The stick shows once the kernel has scanned it, which may be after the
# shell starts: the session itself waits for it, up to ten seconds.
line "i=0; until [ -b /dev/sdb ] || [ \$i = 100 ]; do usleep 100000; i=\$((i + 1)); done; [ -b /dev/sdb ]"
line "mount -t ext4 /dev/sda /mnt/disk"
line "mount -t vfat /dev/sdb /mnt/stick"
line "cp /mnt/disk/sample.bin /mnt/stick/SAMPLE.BIN"
line "cp /mnt/stick/README.TXT /mnt/disk/from-stick.txt"
line "md5sum /mnt/disk/sample.bin /mnt/stick/SAMPLE.BIN /mnt/stick/README.TXT /mnt/disk/from-stick.txt"
line "umount /mnt/stick"
line "umount /mnt/disk"
typed=$n
printf '%s' "$session" >&3
wait_for "^@@M$typed " 600
transcript >"$work/part1"
i=1
while [ $i -le $typed ]; do
  grep -q "^@@M$i 0\$" "$work/part1" || fail "typed-ahead line $i did not run or failed"
  i=$((i + 1))
done
sample=$(md5sum <"$work/disk-sample" | cut -d' ' -f1)
readme=$(md5sum <"$work/stick-readme" | cut -d' ' -f1)
[ "$(grep -c "^$sample  /mnt/" "$work/part1")" = 2 ] || fail "the copy to the stick has another digest"
[ "$(grep -c "^$readme  /mnt/" "$work/part1")" = 2 ] || fail "the copy to the disk has another digest"

# 2. A file on the stick large enough for its copy to take a while, written
# and unmounted, then read back from the stick mounted read-only (as a
# person copies from a stick they mean to pull: nothing of it is left to
# write), and the stick pulled during the copy.
run() {
  n=$((n + 1))
  printf '%s; echo "@@""M%d $?"\n' "$1" "$n" >&3
  wait_for "^@@M$n " "${2:-120}"
}
status_of() { transcript | sed -n "s/^@@M$1 //p" | tail -n 1; }
run "mount -t vfat /dev/sdb /mnt/stick && dd if=/dev/urandom of=/mnt/stick/BIG.BIN bs=64k count=256 && umount /mnt/stick" 300
[ "$(status_of $n)" = 0 ] || fail "the large file was not written"
run "mount -t ext4 /dev/sda /mnt/disk && mount -t vfat -o ro /dev/sdb /mnt/stick"
[ "$(status_of $n)" = 0 ] || fail "the media did not mount again"
n=$((n + 1))
printf 'echo copying; cp /mnt/stick/BIG.BIN /mnt/disk/big.bin; echo "@@""M%d $?"\n' "$n" >&3
wait_for "^copying$" 60
printf '\001u1' >&3
wait_for "^usb: stick (port 1) pulled$" 30
wait_for "^@@M$n " 300
copy=$(status_of $n)
[ "$copy" != 0 ] || fail "the copy from the pulled stick did not fail"
# The kernel's log on the console shows the disconnect (the hub's thread
# may log it after the copy has failed on unanswered transfers). dmesg's
# buffer need not hold it any more: the file system's read errors that
# follow it can fill that.
wait_for "^usb 1-1: USB disconnect, device number " 60
run "umount /mnt/stick"
printf '\001u1' >&3
wait_for "^usb: stick (port 1) plugged in$" 30
# The stick comes back as a new SCSI disk once its scan is done, under
# whichever name is free.
tries=0
until run "for d in /dev/sd?; do [ \$d != /dev/sda ] && mount -t vfat \$d /mnt/stick 2>/dev/null && break; done; grep -q ' /mnt/stick ' /proc/mounts" &&
  [ "$(status_of $n)" = 0 ]; do
  tries=$((tries + 1))
  [ $tries -lt 30 ] || fail "the stick does not mount after it was plugged back"
  run "usleep 500000"
done
run "cat /mnt/stick/README.TXT && umount /mnt/stick && umount /mnt/disk"
[ "$(status_of $n)" = 0 ] || fail "the stick plugged back could not be read or unmounted"
printf 'reboot -f\n' >&3
exec 3>&-
set +e
wait "$pid"
rc=$?
pid=
set -e
[ "$rc" = 100 ] || fail "board exited with $rc, expected 100 (restart)"

# 3. The media on the host.
e2fsck -fn "$work/disks/disk.img" >"$work/e2fsck" 2>&1 || { cat "$work/e2fsck"; fail "e2fsck finds the disk damaged"; }
fsck.fat -n "$work/disks/stick.img" >"$work/fsckfat" 2>&1 || { cat "$work/fsckfat"; fail "fsck.fat finds the stick damaged"; }
debugfs -R "dump /from-stick.txt $work/disk-copy" "$work/disks/disk.img" >/dev/null 2>&1
mcopy -n -i "$work/disks/stick.img" ::/SAMPLE.BIN "$work/stick-copy"
[ "$(md5sum <"$work/disk-copy" | cut -d' ' -f1)" = "$readme" ] || fail "the disk holds another copy of README.TXT"
[ "$(md5sum <"$work/stick-copy" | cut -d' ' -f1)" = "$sample" ] || fail "the stick holds another copy of sample.bin"
transcript
echo "disk and stick: ok (the copy from the pulled stick ended with status $copy)"
