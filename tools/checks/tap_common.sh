# What the checks of boards on the TAP network share (sourced inside
# tools/tapnet/tapnet.sh's namespace): boards booted from copies of the
# root image, each on its TAP device, driven from their consoles.
#   tap_box_start I PROGRAM BOARD_FILE IMAGE [EXTRA_EMAC_LINE]
#   tap_box_run I SECONDS COMMAND    types COMMAND, waits for its end; its
#                                   output in $box_out, its status in $box_rc
#   tap_box_send I COMMAND / tap_box_done I SECONDS   the same in two halves
# $work must be a directory of the check's.

tap_box_seq=0

# tap_box_start I PROGRAM BOARD_FILE IMAGE [LINE]: board I on tapI with the
# MAC address tapnet.sh's dnsmasq knows as boxI, LINE added to [emac0];
# waits for the shell's prompt.
tap_box_start() {
  i=$1
  case $2 in /*) prog_path=$2 ;; *) prog_path=$PWD/$2 ;; esac
  cp --sparse=always "$4" "$work/nand$i.img"
  sed -e "s#^image = .*#image = $work/nand$i.img#" -e "s#^tap = .*#tap = tap$i#" \
    -e "s#^ETH0_HWADDR = .*#ETH0_HWADDR = 00:10:18:5A:3C:0$((i + 1))#" "$3" >"$work/board$i"
  [ -z "$5" ] || printf '%s\n' "$5" >>"$work/board$i"
  mkfifo "$work/keys$i"
  : >"$work/raw$i"
  (cd "$work" && exec "$prog_path" --board "$work/board$i" <"$work/keys$i" >"$work/raw$i" 2>&1) &
  eval "tap_box_pid$i=$!"
  eval "exec $((4 + i))>\"$work/keys$i\""
}

tap_transcript() { tr -d '\r' <"$work/raw$1"; }

# tap_box_wait I PATTERN SECONDS: a transcript line of board I matches.
tap_box_wait() {
  tries=0
  until tap_transcript "$1" | grep -q -e "$2"; do
    eval "pid=\$tap_box_pid$1"
    kill -0 "$pid" 2>/dev/null || { tap_transcript "$1" | tail -40; echo "box $1 ended waiting for: $2"; exit 1; }
    tries=$((tries + 1))
    [ $tries -lt $(($3 * 10)) ] || { tap_transcript "$1" | tail -40; echo "box $1: timed out waiting for: $2"; exit 1; }
    sleep 0.1
  done
}

tap_box_send() {
  tap_box_seq=$((tap_box_seq + 1))
  eval "tap_box_last$1=$tap_box_seq"
  printf '%s; echo "@@""END%d@@ $?"\n' "$2" $tap_box_seq >&$((4 + $1))
}

# tap_box_done I SECONDS: the last command sent to board I ended; its
# output (the lines after the echoed command) in $box_out, status $box_rc.
tap_box_done() {
  eval "n=\$tap_box_last$1"
  tap_box_wait "$1" "^@@END$n@@ " "$2"
  t=$(tap_transcript "$1")
  box_out=$(printf '%s\n' "$t" | awk -v n="$n" '
    index($0, "@@\"\"END" n "@@") { on = 1; out = ""; next }
    on && $0 ~ "^@@END" n "@@ " { print out; exit }
    on { out = out $0 "\n" }')
  box_rc=$(printf '%s\n' "$t" | sed -n "s/^@@END$n@@ //p" | tail -1)
}

tap_box_run() {
  tap_box_send "$1" "$3"
  tap_box_done "$1" "$2"
}

# tap_expect WHAT CONDITION: says WHAT, and fails the check when the shell
# condition is false.
tap_expect() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAILED: $1 ($2)"
    tap_failed=1
  fi
}

# tap_box_stop I: board I restarts (and its program exits).
tap_box_stop() {
  printf 'reboot -f\n' >&$((4 + $1))
  eval "pid=\$tap_box_pid$1"
  wait "$pid" || true
}
