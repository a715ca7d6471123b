# What the Ethernet checks share (sourced): a work directory whose
# processes ($eth_pids) are ended with it, the
# host's HTTP server with a random file, the board file cabled to it, a
# transcript checked in order and tshark's reading of the capture.

work=$(mktemp -d)
eth_pids=
eth_cleanup() {
  for p in $eth_pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap eth_cleanup EXIT
trap 'exit 1' INT TERM HUP

# eth_serve SERVER SIZE: SIZE random bytes in $work/file served on
# 127.0.0.1; sets $port and $digest (the file's SHA-256).
eth_serve() {
  head -c "$2" /dev/urandom >"$work/file"
  digest=$(sha256sum "$work/file" | cut -d' ' -f1)
  "$1" "$work/file" >"$work/port" &
  eth_pids="$eth_pids $!"
  tries=0
  until [ -s "$work/port" ]; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "the HTTP server did not start"; exit 1; }
    sleep 0.1
  done
  port=$(cat "$work/port")
}

# eth_board BOARD_FILE IMAGE: $work/board, the board file with its NAND
# image and its forward to the server's port.
eth_board() {
  sed -e "s#^image = .*#image = $2#" -e "s#^forward = 10.0.2.100:80=.*#forward = 10.0.2.100:80=$port#" \
    "$1" >"$work/board"
}

# eth_in_order TEXT PATTERN...: each awk expression matches a line of TEXT,
# in this order.
eth_in_order() {
  rest=$1
  shift
  for pattern in "$@"; do
    after=$(printf '%s\n' "$rest" | awk -v p="$pattern" 'found { print; next } $0 ~ p { found = 1 } END { exit !found }') ||
      { echo "missing or out of order: $pattern"; return 1; }
    rest=$after
  done
}

# eth_capture_clean: the board's capture ($work/eth0.pcap), read by tshark
# with the IPv4, UDP and TCP checksum checks on (the MAC offloads nothing),
# has no malformed packet or error-level expert item and DHCP's exchange,
# and the HTTP object exported from it is the file served.
eth_capture_clean() {
  pcap=$work/eth0.pcap
  checks="-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
  count() { tshark -r "$pcap" $checks -Y "$1" 2>/dev/null | wc -l; }
  bad=$(count "_ws.malformed || _ws.expert.severity == error")
  dhcp=$(count "dhcp")
  rm -rf "$work/objects"
  mkdir "$work/objects"
  # A segment the box dropped (its socket backlog full while the reader
  # held the socket) comes again later: tshark reassembles the stream
  # across such retransmissions only when told to.
  tshark -r "$pcap" -o tcp.reassemble_out_of_order:TRUE -q --export-objects "http,$work/objects" >/dev/null 2>&1
  same=no
  for f in "$work/objects"/*; do
    cmp -s "$f" "$work/file" && same=yes
  done
  echo "capture: frames $(count frame), bad $bad, dhcp $dhcp, exported file same: $same"
  [ "$bad" = 0 ] && [ "$dhcp" -ge 4 ] && [ "$same" = yes ] ||
    { tshark -r "$pcap" $checks -Y "_ws.malformed || _ws.expert.severity == error" 2>/dev/null | head -20; return 1; }
}

# eth_host_sockets_only_forward: in strace's record of the board
# ($work/strace), every socket is an IPv4 stream socket, and the only
# connection goes to the server's port on 127.0.0.1 (the backend's
# forward): no other connect, no bind, listen or send to an address.
eth_host_sockets_only_forward() {
  log=$work/strace
  sockets=$(grep -c ' socket(' "$log" || true)
  other=$(grep -E ' (socket|socketpair|connect|bind|listen|sendto|sendmsg|sendmmsg)\(' "$log" |
    grep -v -E " socket\(AF_INET, SOCK_STREAM\|SOCK_CLOEXEC, IPPROTO_IP\) = [0-9]+\$" |
    grep -v -E " connect\([0-9]+, \{sa_family=AF_INET, sin_port=htons\($port\), sin_addr=inet_addr\(\"127\.0\.0\.1\"\)\}, 16\) = 0\$" |
    grep -v -E " sendto\([0-9]+, .*, NULL, 0\) = [0-9]+\$" || true)
  connects=$(grep -c -E " connect\(.*htons\($port\), sin_addr=inet_addr\(\"127\.0\.0\.1\"\)" "$log" || true)
  echo "host sockets: $sockets, connections to 127.0.0.1:$port: $connects, other socket calls: $(printf '%s' "$other" | grep -c . || true)"
  [ -z "$other" ] && [ "$connects" -ge 1 ] || { printf '%s\n' "$other" | head -20; return 1; }
}
