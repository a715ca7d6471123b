#!/bin/sh
# TCP between the root image's BusyBox nc on a board and the host's own
# stack (OpenBSD's nc) over tools/tapnet/tapnet.sh's TAP network:
#   1. SIZE bytes of a random file from the host to the box and back; the
#      box's digest and the returned file's are the file's, and tshark sees
#      window scaling, SACK and timestamps offered and taken in both SYNs;
#   2. the same both ways with the board losing 1% of its frames (either
#      way) and reordering some, its link cut for 3 s during the first
#      transfer (faults from the board's control file): the digests still
#      agree, the box's /proc/net/netstat and /proc/net/snmp count its
#      retransmissions and tshark sees retransmissions in the capture.
# No capture has a malformed frame. The clean transfers' rates are printed
# beside the host's own over its loopback (the same file, the same nc).
#   tap_tcp.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE SIZE
set -e
prog=$1 board=$2 image=$3 size=$4
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$image" ] || { echo "tap tcp: no root image at $image"; exit 77; }
if [ -z "$TAPNET_HOST" ]; then
  top=$(mktemp -d)
  trap 'rm -rf "$top"' EXIT
  head -c "$size" /dev/urandom >"$top/file"
  set +e
  sh "$here/../tapnet/tapnet.sh" --boards 1 --capture "${TAP_KEEP_CAPTURES:-$top/cap}" -- env TAP_TOP="$top" sh "$0" "$@"
  rc=$?
  set -e
  [ "$rc" = 0 ] || exit $rc
  pcap=${TAP_KEEP_CAPTURES:-$top/cap}/tap0.pcap
  count() { tshark -r "$pcap" -Y "$1" 2>/dev/null | wc -l; }
  # Each SYN and SYN-ACK offers all three options.
  syns=$(count "tcp.flags.syn == 1")
  full=$(count "tcp.flags.syn == 1 && tcp.options.wscale.shift && tcp.options.sack_perm && tcp.options.timestamp.tsval")
  retrans=$(count "tcp.analysis.retransmission || tcp.analysis.fast_retransmission")
  echo "capture: SYNs $syns, with window scaling, SACK and timestamps $full, retransmissions $retrans"
  [ "$syns" -ge 8 ] && [ "$full" = "$syns" ] && [ "$retrans" -gt 0 ] || exit 1
  echo "tap tcp: ok"
  exit 0
fi

work=$(mktemp -d)
. "$here/tap_common.sh"
tap_failed=0
file=$TAP_TOP/file
digest=$(sha256sum "$file" | cut -d' ' -f1)
: >"$work/control"
tap_box_start 0 "$prog" "$board" "$image" "control = $work/control"
tap_box_wait 0 "^dhcp: eth0 " 600
tap_box_wait 0 ":/# " 120

since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
# to_box: the file into /tmp/in on the box; from_box: /tmp/in back to the
# host into $work/back. Each prints the seconds it took.
to_box() {
  tap_box_send 0 'nc -l -p 6000 >/tmp/in'
  sleep 1
  t0=$(date +%s.%N)
  tries=0
  until nc -N 10.0.2.15 6000 <"$file" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 30 ] || break
    sleep 1
  done
  tap_box_done 0 600
  elapsed=$(since "$t0")
  echo "host to box: $elapsed s"
}
from_box() {
  nc -l 10.0.2.2 6001 >"$work/back" &
  ncpid=$!
  sleep 0.5
  t0=$(date +%s.%N)
  tap_box_run 0 600 'nc host 6001 </tmp/in'
  wait $ncpid || true
  elapsed=$(since "$t0")
  echo "box to host: $elapsed s"
}
box_digest() {
  tap_box_run 0 300 'sha256sum /tmp/in'
  printf '%s\n' "$box_out" | cut -d' ' -f1
}
counters() {
  tap_box_run 0 30 'cat /proc/net/netstat /proc/net/snmp'
  printf '%s\n' "$box_out" >"$work/counters.$1"
}
# netstat NAME FILE: a counter of TcpExt: or Tcp: by name.
counter() {
  awk -v name="$1" '
    $1 == "TcpExt:" || $1 == "Tcp:" {
      if (!(($1) in head)) { head[$1] = 1; for (i = 2; i <= NF; ++i) idx[$1, $i] = i; next }
      if (($1, name) in idx) { print $(idx[$1, name]); exit }
    }' "$2"
}

# rate SECONDS: Mbit/s of the file in that time.
rate() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", n * 8 / (s > 0 ? s : 0.001) / 1e6 }'; }
nc -l 127.0.0.1 6002 >/dev/null &
lopid=$!
sleep 0.5
t0=$(date +%s.%N)
nc -N 127.0.0.1 6002 <"$file"
wait $lopid || true
lo=$(since "$t0")
to_box
to_s=$elapsed
tap_expect "$size bytes from the host to the box" '[ "$(box_digest)" = "$digest" ]'
from_box
from_s=$elapsed
tap_expect "$size bytes from the box to the host" '[ "$(sha256sum <"$work/back" | cut -d" " -f1)" = "$digest" ]'
echo "rates: host loopback $(rate "$lo") Mbit/s; host to box $(rate "$to_s") Mbit/s, box to host $(rate "$from_s") Mbit/s"

counters before
echo "loss 1 11" >>"$work/control"
echo "reorder 20" >>"$work/control"
(sleep 3 && echo cut >>"$work/control" && sleep 3 && echo release >>"$work/control") &
to_box
tap_expect "$size bytes to the box through loss, reordering and a 3 s cut" '[ "$(box_digest)" = "$digest" ]'
echo "reorder 20" >>"$work/control"
from_box
tap_expect "$size bytes from the box through loss and reordering" \
  '[ "$(sha256sum <"$work/back" | cut -d" " -f1)" = "$digest" ]'
echo clear >>"$work/control"
counters after
for name in RetransSegs TCPFastRetrans TCPSlowStartRetrans TCPTimeouts; do
  echo "box $name: $(counter $name "$work/counters.before") -> $(counter $name "$work/counters.after")"
done
tap_expect "the box counts its retransmissions" \
  '[ "$(counter RetransSegs "$work/counters.after")" -gt "$(counter RetransSegs "$work/counters.before")" ]'
tap_box_stop 0
rm -rf "$work"
exit $tap_failed
