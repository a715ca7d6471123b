#!/bin/sh
# Boots the board program and checks the kernel log on its console: the
# early console's replay from the banner on, and the start-up messages in
# their order.
out=$("$1" --virtual-time | tr -d '\r') || { echo "board exited with $?"; exit 1; }
echo "$out"
expected='Zelvo version 3.9.6 (
bootconsole [early0] enabled
PERCPU: Embedded 5 pages/cpu @ADDR s0 r8192 d12288 u32768
Built 1 zonelists in Zone order, mobility grouping off.  Total pages: 0
Kernel command line: bmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync
__ex_table already sorted, skipping sort'
got=$(echo "$out" | sed 's/^\(Zelvo version 3\.9\.6 (\).*/\1/; s/^\(PERCPU: Embedded .* @\)[0-9a-f]*/\1ADDR/')
[ "$got" = "$expected" ] || { echo "unexpected boot log; expected:"; echo "$expected"; exit 1; }
