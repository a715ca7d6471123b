#!/bin/sh
# The traffic of a high-speed stick, from enumeration through a MIPS
# program's writes, reads and syncs to unplugging, as the board records it
# (link type 249), judged by Debian's tshark: no malformed packet and no
# error-level expert item; the device and configuration descriptors (a
# mass-storage interface) answered; every command wrapper followed by a
# status wrapper, all passed; INQUIRY, READ(10), WRITE(10) and SYNCHRONIZE
# CACHE among the commands.
#   usb_tshark.sh KTEST_PROGRAM
ktest=$1
command -v tshark >/dev/null || { echo "tshark missing: run tools/install-deps.sh"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ZELVO_KTEST_OUT=$out "$ktest" usb_storage.a_high_speed_stick_becomes_a_disk_that_a_program_uses >/dev/null ||
  { echo "the kernel test failed"; exit 1; }
pcap=$out/usb_stick.pcap
[ -s "$pcap" ] || { echo "no capture was written"; exit 1; }
count() { tshark -r "$pcap" -Y "$1" 2>/dev/null | wc -l; }
command_count() { count "usbms.dCBWSignature && scsi_sbc.opcode == $1"; }
total=$(count frame)
bad=$(count "_ws.malformed || _ws.expert.severity == error")
device=$(count "usb.bDescriptorType == 1 && usb.irp_info.direction == 1")
storage=$(count "usb.bInterfaceClass == 8 && usb.bDescriptorType == 4")
cbw=$(count "usbms.dCBWSignature")
csw=$(count "usbms.dCSWSignature")
failed=$(count "usbms.dCSWStatus != 0")
inquiry=$(command_count 0x12)
read10=$(command_count 0x28)
write10=$(command_count 0x2a)
sync=$(command_count 0x35)
echo "frames $total, bad $bad, device descriptors $device, storage interfaces $storage," \
  "CBW $cbw, CSW $csw, failed $failed, INQUIRY $inquiry, READ(10) $read10, WRITE(10) $write10, SYNCHRONIZE CACHE $sync"
[ "$total" -gt 100 ] && [ "$bad" = 0 ] && [ "$device" -ge 1 ] && [ "$storage" -ge 1 ] && [ "$cbw" -ge 10 ] &&
  [ "$cbw" = "$csw" ] && [ "$failed" = 0 ] && [ "$inquiry" -ge 1 ] && [ "$read10" -ge 1 ] && [ "$write10" -ge 1 ] &&
  [ "$sync" -ge 1 ] || { tshark -r "$pcap" -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -20; exit 1; }
