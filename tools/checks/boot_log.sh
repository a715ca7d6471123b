#!/bin/sh
# Boots the board program and checks the kernel log on its console: the
# early console's replay from the banner on, and the start-up messages in
# their order.
# The boot scans the NAND flash (a fresh chip: no bad-block table yet) and
# registers its partitions (each also an mtdblock device, whose queue gets the
# default scheduler, CFQ), then ends in the panic of the root mount (there
# is no flash file system yet), and the panic restarts the board: status 100.
# ZELVO_BOARD_ARGS adds options of the board program (--parallel).
raw=$(mktemp)
"$1" --virtual-time $ZELVO_BOARD_ARGS >"$raw"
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
Memory: 278148k/524288k available (0k kernel code, 246140k reserved, 532k data, 0k init, 0k highmem)
Hierarchical RCU implementation.
NR_IRQS:128
Detected MIPS clock frequency: 405 MHz (202.500 MHz counter)
Console: colour dummy device 80x25
Calibrating delay loop... 403.45 BogoMIPS (lpj=201728)
pid_max: default: 32768 minimum: 301
Mount-cache hash table entries: 512
SMP: Booting CPU1...
CPU revision is: 0002a044 (SrvtCoreD)
Primary instruction cache 32kB, VIPT, 2-way, linesize 64 bytes.
Primary data cache 32kB, 2-way, VIPT, cache aliases, linesize 64 bytes
SMP: CPU1 is running
Brought up 2 CPUs
devtmpfs: initialized
NET: Registered protocol family 16
USB0: power enable is active low; overcurrent is active low
PCI2.3->SDRAM window: 512 MB
PCI host bridge to bus 0000:00
pci_bus 0000:00: root bus resource [mem 0xd0000000-0xefffffff]
pci_bus 0000:00: root bus resource [io  0x0400-0x83ff]
pci_bus 0000:00: No busn resource found for root bus, will use [bus 00-ff]
PCI host bridge to bus 0000:01
pci_bus 0000:01: root bus resource [mem 0x10510000-0x1051ffff]
pci_bus 0000:01: root bus resource [io  0x8400-0x87ff]
pci_bus 0000:01: No busn resource found for root bus, will use [bus 01-ff]
PCI: found device 1b7e:8602 on SATA bus, slot 0 (irq 42)
pci 0000:01:00.0: BAR 5: assigned [mem 0x10510000-0x10510fff]
pci 0000:01:00.0: BAR 6: assigned [mem 0x10511000-0x105117ff pref]
bio: create slab <bio-0> at 0
SCSI subsystem initialized
usbcore: registered new interface driver usbfs
usbcore: registered new interface driver hub
usbcore: registered new device driver usb
Switching to clocksource pbk
FS-Cache: Loaded
NET: Registered protocol family 2
TCP: Hash tables configured (established 4096 bind 4096)
TCP: reno registered
NET: Registered protocol family 1
fuse init (API version 7.21)
Key type .request_key_auth registered
io scheduler noop registered
io scheduler cfq registered (default)
Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled
serial8250.0: ttyS0 at MMIO 0x10400b00 (irq = 22) is a 16550A
console [ttyS0] enabled, bootconsole disabled
serial8250.0: ttyS1 at MMIO 0x10400b40 (irq = 66) is a 16550A
serial8250.0: ttyS2 at MMIO 0x10400b80 (irq = 67) is a 16550A
loop: module loaded
Sarvento STB NAND controller (SrvtNand Controller)
svtemac: Sarvento STB 10/100 EMAC driver v3.0
svtemac: registered interface #0 at 0x10080000 as '\''eth0'\'' (00:10:18:5a:3c:01)
svtemac: registered interface #1 at 0x10090000 as '\''eth1'\'' (00:10:18:5a:3d:01)
PCI: Enabling device 0000:01:00.0 (0000 -> 0003)
scsi0 : sata_vodedav
scsi1 : sata_vodedav
ata1: SATA max UDMA7 mmio m4096@0x10510000 port 0x10510000 irq 42
ata2: SATA max UDMA7 mmio m4096@0x10510000 port 0x10510100 irq 42
ehci_hcd: USB 2.0 '\''Enhanced'\'' Host Controller (EHCI) Driver
ehci-srvt ehci-srvt.0: Sarvento STB EHCI
ehci-srvt ehci-srvt.0: new USB bus registered, assigned bus number 1
ehci-srvt ehci-srvt.0: irq 62, io mem 0x10480300
ehci-srvt ehci-srvt.0: USB 2.0 started, EHCI 1.00
hub 1-0:1.0: USB hub found
hub 1-0:1.0: 1 port detected
ehci-srvt ehci-srvt.1: Sarvento STB EHCI
ehci-srvt ehci-srvt.1: new USB bus registered, assigned bus number 2
ehci-srvt ehci-srvt.1: irq 57, io mem 0x10480500
ehci-srvt ehci-srvt.1: USB 2.0 started, EHCI 1.00
hub 2-0:1.0: USB hub found
hub 2-0:1.0: 1 port detected
ohci_hcd: USB 1.1 '\''Open'\'' Host Controller (OHCI) Driver
ohci-srvt ohci-srvt.0: Sarvento STB OHCI
ohci-srvt ohci-srvt.0: new USB bus registered, assigned bus number 3
ohci-srvt ohci-srvt.0: irq 63, io mem 0x10480400
hub 3-0:1.0: USB hub found
hub 3-0:1.0: 1 port detected
ohci-srvt ohci-srvt.1: Sarvento STB OHCI
ohci-srvt ohci-srvt.1: new USB bus registered, assigned bus number 4
ohci-srvt ohci-srvt.1: irq 64, io mem 0x10480600
hub 4-0:1.0: USB hub found
hub 4-0:1.0: 1 port detected
usbcore: registered new interface driver usb-storage
mousedev: PS/2 mouse device common for all mice
TCP: cubic registered
NET: Registered protocol family 17
Key type dns_resolver registered
PM: CP0 COUNT/COMPARE frequency does not depend on divisor
EBI CS0: setting up NAND flash (primary)
mtd->oobsize=0, mtd->eccOobSize=0
NAND_CS_NAND_XOR=00000001
B4: NandSelect=00000101, nandConfig=18152300, chipSelect=0
srvtnand_read_id: CS0: dev_id=ecd35195
After: NandSelect=40000101, nandConfig=18152300
Block size=00020000, erase shift=17
NAND Config: Reg=18152300, chipSize=1024 MB, blockSize=128K, erase_shift=11
busWidth=1, pageSize=2048B, page_shift=11, page_mask=000007ff
timing1 not adjusted: 6545434a
timing2 not adjusted: 00000fd6
SrvtNAND mfg ec d3 Samsung K9F8G08U0M 1024MB on CS0

Found NAND on CS0: ACC=b4441010, cfg=18152300, flashId=ecd35195, tim1=6545434a, tim2=00000fd6
SrvtNAND version = 0x0302 1024MB @00000000
B4: NandSelect=40000101, nandConfig=18152300, chipSelect=0
srvtnand_read_id: CS0: dev_id=ecd35195
After: NandSelect=40000101, nandConfig=18152300
Found NAND flash on Chip Select 0, chipSize=1024MB, usable size=1024MB, base=0
srvtnand_scan: B4 nand_select = 40000101
srvtnand_scan: After nand_select = 40000101
ACC: 16 OOB bytes per 512B ECC step; from ID probe: 16
handle_acc_control: CORR ERR threshold set to 3 bits
page_shift=11, bbt_erase_shift=17, chip_shift=30, phys_erase_shift=17
Srvt NAND controller version = 3.2 NAND flash size 1024MB @00000000
ECC layout=srvtnand_oob_bch4_2k
srvtnand_scan:  mtd->oobsize=64
srvtnand_scan: oobavail=35, eccsize=512, writesize=2048
srvtnand_scan, eccsize=512, writesize=2048, eccsteps=4, ecclevel=4, eccbytes=7
-->srvtnand_default_bbt
srvtnand_default_bbt: bbt_td = bbt_slc_bch4_main_descr
Bad block table Bbt0 not found for chip on CS0
Bad block table 1tbB not found for chip on CS0
Scanning device for bad blocks, options=00008000
-->srvtnand_isbad_raw(offs=3ffe0000
-->srvtnand_isbad_raw(offs=3ffc0000
Creating 9 MTD partitions on "srvtnand.0":
0x000000000000-0x00001f200000 : "rootfs"
0x00001f200000-0x00001f600000 : "kernel"
0x00001f600000-0x00001fa00000 : "boot"
0x00001fa00000-0x00001fc00000 : "splash"
0x00001fc00000-0x00001fd00000 : "tlx"
0x00001fd00000-0x00001fd80000 : "mac"
0x00001fd80000-0x00001fe00000 : "env"
0x00001fe00000-0x00001ff00000 : "nvm"
0x000020000000-0x00003fc00000 : "data"
UBI: attaching mtd0 to ubi0
UBI: scanning is finished
UBI: empty MTD device detected
UBI: attached mtd0 (name "rootfs", size 498 MiB) to ubi0
UBI: PEB size: 131072 bytes (128 KiB), LEB size: 126976 bytes
UBI: min./max. I/O unit sizes: 2048/2048, sub-page size 2048
UBI: VID header offset: 2048 (aligned 2048), data offset: 4096
UBI: good PEBs: 3984, bad PEBs: 0, corrupted PEBs: 0
UBI: user volume: 0, internal volumes: 1, max. volumes count: 128
UBI: max/mean erase counter: 0/0, WL threshold: 4096, image sequence number: SEQ
UBI: available PEBs: 3820, total reserved PEBs: 164, PEBs reserved for bad PEB handling: 160
UBIFS error (pid 1): ubifs_mount: cannot open "ubi0:rootfs", error -19
VFS: Cannot open root device "ubi0:rootfs" or unknown-block(8,1): error -19
Please append a correct "root=" boot option; here are the available partitions:
1f00          509952 mtdblock0  (driver?)
1f01            4096 mtdblock1  (driver?)
1f02            4096 mtdblock2  (driver?)
1f03            2048 mtdblock3  (driver?)
1f04            1024 mtdblock4  (driver?)
1f05             512 mtdblock5  (driver?)
1f06             512 mtdblock6  (driver?)
1f07            1024 mtdblock7  (driver?)
1f08          520192 mtdblock8  (driver?)
Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)
Rebooting in 180 seconds..'
# UBI's background thread announces its start while PID 1 goes on with the
# root mount, so its line has no fixed place, and the root mount's panic may
# come before the thread first runs: it is checked on its own, at most once.
# What follows the panic's restart notice (the restart's report of a
# cross-CPU call made with interrupts off) names build paths and addresses.
# The SATA ports are probed by asynchronous calls beside the rest of
# start-up, so their link lines have no fixed place either: each is checked
# on its own, once, and the first port's before the second's.
links='^ata[12]: SATA link down (SStatus 0 SControl 300)$'
got=$(echo "$out" | sed "/$links/d" | sed '/^UBI: background thread "ubi_bgt0d" started, PID [0-9]*$/d; s/^\(Zelvo version 3\.9\.6 (\).*/\1/; s/^\(PERCPU: Embedded .* @\)[0-9a-f]*/\1ADDR/; s/\(image sequence number: \)[0-9]*/\1SEQ/; /^Rebooting in 180 seconds\.\./q')
[ "$got" = "$expected" ] || { echo "unexpected boot log; expected:"; echo "$expected"; exit 1; }
[ "$(echo "$out" | grep -c '^UBI: background thread "ubi_bgt0d" started, PID [0-9]*$')" -le 1 ] ||
  { echo "UBI's background thread started more than once"; exit 1; }
[ "$(echo "$out" | grep -x "$links" | cut -c1-4 | tr '\n' ' ')" = "ata1 ata2 " ] ||
  { echo "expected one link line per SATA port, ata1 first"; exit 1; }
# The banner in full: release, builder, compiler and SMP.
echo "$out" | grep -q '^Zelvo version 3\.9\.6 (.*@.*) (gcc version 4\.9\.1 (GCC) ) #1 SMP ' || {
  echo "no banner"; exit 1; }
