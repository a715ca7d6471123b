#!/bin/sh
# Boots the board program and checks the kernel log on its console: the
# early console's replay from the banner on, and the start-up messages in
# their order.
# The boot ends in the panic of the root mount (there is no flash file
# system yet), and the panic restarts the board: status 100.
raw=$(mktemp)
"$1" --virtual-time >"$raw"
rc=$?
out=$(tr -d '\r' <"$raw")
rm -f "$raw"
[ "$rc" = 100 ] || { echo "board exited with $rc, expected 100 (restart)"; exit 1; }
echo "$out"
expected='Zelvo version 3.9.6 (
Fetching vars from bootloader... found 5 vars.
Early serial console at MMIO32 0x10400b00 (options '\''115200n8'\'')
bootconsole [uart0] enabled
Options: sata=1 enet=1 emac_1=1 no_mdio=0 docsis=1 pci=1 smp=1 moca=0 usb=1
Using 512 MB + 0 MB RAM (from TLX)
bootconsole [early0] enabled
CPU revision is: 0002a044 (SrvtCoreD)
Determined physical RAM map:
 memory: 10000000 @ 00000000 (usable)
 memory: 10000000 @ 20000000 (usable)
bmem: adding 232 MB RESERVED region at 24 MB (0x0e800000@0x01800000)
Zone ranges:
  Normal   [mem 0x00000000-0x2fffffff]
Movable zone start for each node
Early memory node ranges
  node   0: [mem 0x00000000-0x0fffffff]
  node   0: [mem 0x20000000-0x2fffffff]
Primary instruction cache 32kB, VIPT, 2-way, linesize 64 bytes.
Primary data cache 32kB, 2-way, VIPT, cache aliases, linesize 64 bytes
PERCPU: Embedded 5 pages/cpu @ADDR s0 r8192 d12288 u32768
Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 130048
Kernel command line: bmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync
PID hash table entries: 2048 (order: 2, 16384 bytes)
Dentry cache hash table entries: 65536 (order: 7, 524288 bytes)
Inode-cache hash table entries: 32768 (order: 6, 262144 bytes)
__ex_table already sorted, skipping sort
Memory: 278276k/524288k available (0k kernel code, 246012k reserved, 404k data, 0k init, 0k highmem)
Hierarchical RCU implementation.
NR_IRQS:128
Detected MIPS clock frequency: 405 MHz (202.500 MHz counter)
Calibrating delay loop... 403.45 BogoMIPS (lpj=201728)
pid_max: default: 32768 minimum: 301
Mount-cache hash table entries: 512
SMP: Booting CPU1...
CPU revision is: 0002a044 (SrvtCoreD)
SMP: CPU1 is running
Brought up 2 CPUs
USB0: power enable is active low; overcurrent is active low
bio: create slab <bio-0> at 0
Switching to clocksource pbk
io scheduler noop registered
Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled
serial8250.0: ttyS0 at MMIO 0x10400b00 (irq = 22) is a 16550A
console [ttyS0] enabled, bootconsole disabled
console [ttyS0] enabled, bootconsole disabled
serial8250.0: ttyS1 at MMIO 0x10400b40 (irq = 66) is a 16550A
serial8250.0: ttyS2 at MMIO 0x10400b80 (irq = 67) is a 16550A
PM: CP0 COUNT/COMPARE frequency does not depend on divisor
EBI CS0: setting up NAND flash (primary)
UBI error: ubi_init: UBI error: cannot initialize UBI, error -19
UBIFS error (pid 1): ubifs_mount: cannot open "ubi0:rootfs", error -19
VFS: Cannot open root device "ubi0:rootfs" or unknown-block(8,1): error -19
Please append a correct "root=" boot option; here are the available partitions:
Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)
Rebooting in 180 seconds..'
# What follows the panic's restart notice (the restart's report of a
# cross-CPU call made with interrupts off) names build paths and addresses.
got=$(echo "$out" | sed 's/^\(Zelvo version 3\.9\.6 (\).*/\1/; s/^\(PERCPU: Embedded .* @\)[0-9a-f]*/\1ADDR/; /^Rebooting in 180 seconds\.\./q')
[ "$got" = "$expected" ] || { echo "unexpected boot log; expected:"; echo "$expected"; exit 1; }
