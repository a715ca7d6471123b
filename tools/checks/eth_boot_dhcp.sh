#!/bin/sh
# The root image booted on the board whose MAC 0 is cabled to the user-mode
# backend: the start-up script runs /etc/init.d/network, the box's DHCP client configures
# eth0 with the backend's lease and the default route through the router
# it names (10.0.2.2), then a program fetches a 4 MB random file
# by HTTP from this check's server on the host's 127.0.0.1 (the backend's
# only forward, 10.0.2.100:80) and BusyBox's sha256sum must give the
# digest of the file served. The other places beyond the link stay out of
# reach, the board process opens no host socket but the forward's to the
# server (as strace sees it), and Debian's tshark finds the capture clean
# and exports the same file.
#   eth_boot_dhcp.sh BOARD_PROGRAM IMAGE_WRITER BOARD_FILE STAGING_DIR PROGRAM_DIR HTTP_SERVER
set -e
prog=$1 writer=$2 board=$3 staging=$4 progdir=$5 server=$6
here=$(cd "$(dirname "$0")" && pwd)
# No staging directory where BusyBox was not fetched: skipped.
[ -x "$staging/bin/busybox" ] || { echo "eth boot: no root staging at $staging"; exit 77; }
. "$here/eth_boot_common.sh"

size=4194304
eth_serve "$server" $size

# The root image with the fetching program and init's extra line.
cp -a "$staging" "$work/root"
cp "$progdir/eth_http.elf" "$work/root/bin/eth_http"
chmod 755 "$work/root/bin/eth_http"
cat >>"$work/root/etc/inittab" <<'TAB'
::sysinit:/etc/init.d/fetch
TAB
cat >"$work/root/etc/init.d/fetch" <<'SCRIPT'
#!/bin/sh
ip -4 addr show dev eth0
ip route
cat /proc/net/route
eth_http get 10.0.2.100 80 /tmp/file && sha256sum /tmp/file
eth_http unreachable
reboot -f
SCRIPT
chmod 755 "$work/root/etc/init.d/fetch"
MKFS_UBIFS_OPTIONS="-U -D $here/../rootfs/device_table.txt -x favor_lzo" \
  sh "$here/../nand/make_nand_image.sh" "$writer" "$work/root" "$work/nand.img" >/dev/null 2>&1
eth_board "$board" "$work/nand.img"

# The board runs under Debian's strace, which records every socket the
# process makes and every address it connects, binds or sends to. The leak
# checker cannot run under a tracer: it is off for this run.
command -v strace >/dev/null || { echo "eth boot: no strace (tools/install-deps.sh installs it)"; exit 1; }
set +e
(cd "$work" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec timeout 600 strace -f -qq -e signal=none --seccomp-bpf \
  -e trace=socket,socketpair,connect,bind,listen,sendto,sendmsg,sendmmsg -o "$work/strace" \
  "$prog" --board "$work/board" </dev/null >"$work/raw" 2>&1)
rc=$?
set -e
out=$(tr -d '\r' <"$work/raw")
echo "$out"
[ "$rc" = 100 ] || { echo "eth boot: board exited with $rc, expected 100 (restart)"; exit 1; }
eth_in_order "$out" \
  '^svtemac: Sarvento STB 10/100 EMAC driver v3\.0$' \
  "^svtemac: registered interface #0 at 0x10080000 as 'eth0' [(]00:10:18:5a:3c:01[)]\$" \
  '^Welcome to Zelvo on zelvo\.$' \
  '^svtemac: eth0 NIC Link is Up 100 Mbps Full Duplex$' \
  '^dhcp: eth0 10\.0\.2\.15/255\.255\.255\.0 router 10\.0\.2\.2 lease 86400$' \
  'inet 10\.0\.2\.15/24 .*eth0' \
  '^default via 10\.0\.2\.2 dev eth0' \
  '^eth0[[:space:]]+00000000[[:space:]]+0202000A[[:space:]]+0003[[:space:]]' \
  "^get: ok $size\$" \
  "^$digest  /tmp/file\$" \
  '^unreachable: ok$'
eth_host_sockets_only_forward
eth_capture_clean
echo "eth boot: ok"
