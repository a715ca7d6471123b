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
# Both waits are bounded by the clock, below CTest's limit, so that a run
# that stops somewhere prints its console instead of being killed silently.
deadline=$(($(date +%s) + 480))
until tr -d '\r' <"$work/raw" | grep -q "^zelvo:/# "; do
  kill -0 "$pid" 2>/dev/null || fail "the board ended before the prompt"
  [ "$(date +%s)" -lt $deadline ] || fail "no prompt"
  sleep 0.1
done
printf '%s\n' "$command" >&3
deadline=$(($(date +%s) + 60))
while kill -0 "$pid" 2>/dev/null; do
  [ "$(date +%s)" -lt $deadline ] || fail "the board did not end after the command"
  sleep 0.1
done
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
