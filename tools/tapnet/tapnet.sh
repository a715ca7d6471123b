#!/bin/sh
# A private network for boards cabled by "link = tap": in a new network,
# mount and PID namespace (nothing outside it is reachable, and nothing of
# it outlives the run), a bridge "tapnet" with 10.0.2.2/24 on the host side
# and one TAP device per board (tap0, tap1, ...), lo up, no route out, and
# Debian's dnsmasq giving board N the address 10.0.2.(15+N) and the name
# boxN (its MAC 00:10:18:5a:3c:0(N+1), as in the boards' ETH0_HWADDR) and
# answering for them, for "host" (10.0.2.2) and for every --name, all in
# the domain "test". The host side's resolver asks dnsmasq too (a private
# /etc/resolv.conf). The --server commands start next, then COMMAND runs;
# when it ends every process of the namespace gets SIGTERM, and SIGKILL
# 10 s later.
#
#   tapnet.sh [--boards N] [--name NAME]... [--server CMD]... [--capture DIR] -- COMMAND [ARG]...
#
#   --capture DIR   tshark records each TAP into DIR/tapN.pcap; a capture
#                   with a frame tshark finds malformed or in error (a bad
#                   checksum) fails the run
#
# COMMAND gets TAPNET_HOST=10.0.2.2, TAPNET_BOARDS=N and TAPNET_WORK (a
# directory of the run). Its status is the run's; 77 (skip) where the
# namespaces or the TAP devices cannot be made (not root, no /dev/net/tun,
# no unshare or dnsmasq).
# By hand, a board with a network: sudo tools/tapnet/tapnet.sh -- \
#   build/asan/sim/zelvo-board --board sim/boards/rootfs-tap.board
set -e
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ -z "$TAPNET_INSIDE" ]; then
  skip() { echo "tapnet: $*; skipped" >&2; exit 77; }
  [ "$(id -u)" = 0 ] || skip "not root"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  command -v unshare >/dev/null || skip "no unshare"
  PATH=$PATH:/usr/sbin:/sbin
  command -v dnsmasq >/dev/null || skip "no dnsmasq (tools/install-deps.sh installs it)"
  unshare --net --mount --pid --fork --mount-proc true 2>/dev/null || skip "cannot make namespaces"
  # The namespace's first process (PID 1 there) runs the rest; a signal to
  # this one reaches it.
  TAPNET_INSIDE=1 PATH=$PATH exec unshare --net --mount --pid --fork --mount-proc --kill-child=TERM sh "$self" "$@"
fi

boards=1 names= servers= capture=
while [ $# -gt 0 ]; do
  case "$1" in
    --boards) boards=$2; shift 2 ;;
    --name) names="$names $2"; shift 2 ;;
    --server) servers="$servers
$2"; shift 2 ;;
    --capture) capture=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "tapnet: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: tapnet.sh [--boards N] [--name NAME]... [--server CMD]... [--capture DIR] -- COMMAND" >&2; exit 2; }

work=$(mktemp -d /tmp/tapnet.XXXXXX)
export TAPNET_HOST=10.0.2.2 TAPNET_BOARDS=$boards TAPNET_WORK=$work
unset TAPNET_INSIDE

# Every other process of the namespace into $work/others, without a
# process of its own (a subshell would count itself).
others() {
  : >"$work/others"
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = 1 ] || [ "$p" = "$$" ] || echo "$p" >>"$work/others"
  done
  [ -s "$work/others" ]
}
# Waits up to $1 tenths of a second for the namespace to empty.
wait_others() {
  tries=0
  while others && [ $tries -lt "$1" ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  ! others
}
teardown() {
  kill -TERM -1 2>/dev/null || true
  wait_others 100 || {
    echo "tapnet: still running after 10 s: $(tr '\n' ' ' <"$work/others")" >&2
    kill -KILL -1 2>/dev/null || true
  }
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 143' TERM INT HUP

# Private to this namespace: the host side's resolver file.
mount --make-rprivate /
printf 'nameserver 10.0.2.2\nsearch test\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

ip link set lo up
ip link add tapnet type bridge forward_delay 0 mcast_snooping 0
ip addr add 10.0.2.2/24 dev tapnet
hosts="--host-record=host,host.test,10.0.2.2"
for name in $names; do hosts="$hosts --host-record=$name,$name.test,10.0.2.2"; done
dhcp_hosts=
i=0
while [ $i -lt "$boards" ]; do
  ip tuntap add dev "tap$i" mode tap
  ip link set "tap$i" master tapnet
  ip link set "tap$i" up
  addr=10.0.2.$((15 + i))
  dhcp_hosts="$dhcp_hosts --dhcp-host=00:10:18:5a:3c:0$((i + 1)),$addr,box$i --host-record=box$i,box$i.test,$addr"
  i=$((i + 1))
done
ip link set tapnet up

# dnsmasq: DHCP and DNS on the bridge only, from nothing but these options.
dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --group=root --no-resolv --no-hosts \
  --interface=tapnet --bind-interfaces --listen-address=10.0.2.2 --domain=test --local=/test/ --expand-hosts \
  --dhcp-range=10.0.2.15,10.0.2.99,255.255.255.0,24h --dhcp-leasefile="$work/leases" --dhcp-authoritative \
  --dhcp-option=option:router,10.0.2.2 --dhcp-option=option:dns-server,10.0.2.2 \
  --log-facility="$work/dnsmasq.log" --log-dhcp $hosts $dhcp_hosts &

if [ -n "$capture" ]; then
  mkdir -p "$capture"
  i=0
  while [ $i -lt "$boards" ]; do
    tshark -q -i "tap$i" -w "$capture/tap$i.pcap" 2>"$work/tshark$i.log" &
    i=$((i + 1))
  done
  i=0
  while [ $i -lt "$boards" ]; do
    tries=0
    until grep -q "Capturing on" "$work/tshark$i.log"; do
      tries=$((tries + 1))
      [ $tries -lt 300 ] || { cat "$work/tshark$i.log" >&2; echo "tapnet: tshark did not start" >&2; exit 1; }
      sleep 0.1
    done
    i=$((i + 1))
  done
fi

# The servers, each a shell command line.
printf '%s\n' "$servers" | while IFS= read -r cmd; do
  [ -z "$cmd" ] || sh -c "$cmd" </dev/null &
done

set +e
"$@"
rc=$?
set -e

# Everything ends before the captures are read: tshark writes them out
# when it ends.
kill -TERM -1 2>/dev/null || true
wait_others 100 || kill -KILL -1 2>/dev/null || true
if [ -n "$capture" ]; then
  i=0
  while [ $i -lt "$boards" ]; do
    f=$capture/tap$i.pcap
    # One pass: the frames, and those tshark finds malformed.
    # (An empty capture has no interval row.)
    # Checksums checked (a TAP without offloads carries them all), and the
    # streams not reassembled: a retransmission that overlaps differently
    # cut segments is no fault of a frame. The GSM-over-IP dissectors are
    # off: they take a test stream's arbitrary bytes on its nc ports for
    # their own and report them as malformed.
    opts="-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE -o tcp.desegment_tcp_streams:FALSE"
    opts="$opts --disable-protocol gsm_ipa --disable-protocol rsl"
    stat=$(tshark -r "$f" $opts -q -z "io,stat,0,frame,_ws.malformed || _ws.expert.severity == error" 2>&1) ||
      stat="unreadable: $stat"
    set -- $(printf '%s\n' "$stat" | awk -F'|' '/<>/ { gsub(/ /, ""); print $3, $5 }')
    case $stat in unreadable*) set -- "?" "?"; echo "$stat" ;; esac
    echo "tapnet: tap$i capture: ${1:-0} frames, ${2:-0} malformed or in error"
    if [ "${2:-0}" != 0 ]; then
      tshark -r "$f" $opts -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -10
      [ "$rc" != 0 ] || rc=1
    fi
    i=$((i + 1))
  done
fi
exit $rc
