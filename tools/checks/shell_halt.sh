#!/bin/sh
# Boots the root image to BusyBox's shell on the serial console, types one
# command that ends the system (halt -f, poweroff -f) and checks that the
# board program ends with the given status after the kernel's last line.
#   shell_halt.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE COMMAND STATUS LAST_LINE
set -e
prog=$1 board=$2 image=$3 command=$4 status=$5 last=$6
# No image where BusyBox was not fetched: skipped (CTest's status 77).
[ -f "$image" ] || { echo "shell halt: no root image at $image"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cp --sparse=always "$image" "$work/nand.img"
sed "s#^image = .*#image = $work/nand.img#" "$board" >"$work/board"
mkfifo "$work/keys"
"$prog" --board "$work/board" <"$work/keys" >"$work/raw" 2>&1 &
pid=$!
exec 3>"$work/keys"
fail() {
  tr -d '\r' <"$work/raw"
  echo "$command: $*"
  exit 1
}
tries=0
until tr -d '\r' <"$work/raw" | grep -q "^zelvo:/# "; do
  kill -0 "$pid" 2>/dev/null || fail "the board ended before the prompt"
  tries=$((tries + 1))
  [ $tries -lt 6000 ] || fail "no prompt"
  sleep 0.1
done
printf '%s\n' "$command" >&3
set +e
wait "$pid"
rc=$?
pid=
set -e
exec 3>&-
out=$(tr -d '\r' <"$work/raw")
echo "$out"
[ "$rc" = "$status" ] || fail "board exited with $rc, expected $status"
[ "$(printf '%s\n' "$out" | tail -n 1)" = "$last" ] || fail "the last line is not: $last"
echo "$command: ok"
