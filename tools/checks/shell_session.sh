#!/bin/sh
# Boots the root image to BusyBox's shell on the serial console and types a
# session into it through standard input, as a person at the console would:
# commands, a file written on the root, Ctrl-Z and fg, Ctrl-C, shells in a
# pseudo-terminal (pty_shell, the project's program, as BusyBox has no script
# applet), a program that faults, and reboot -f, which ends the run with the
# restart status.
# Each command is followed by a marker line whose output (with the command's
# exit status) the check waits for before typing on; the transcript is then
# checked line by line.
# With a fifth argument, the mipsel kernel image, the board runs that image
# in full-system mode, every instruction interpreted: the same session with
# the same transcript, and every wait four times as long. That board runs in
# virtual time: in host time a slow host leaves the interpreted kernel
# nothing but timer interrupts to run.
#   shell_session.sh BOARD_PROGRAM BOARD_FILE NAND_IMAGE SEED [KERNEL_IMAGE]
set -e
prog=$1 board=$2 image=$3 seed=$4 kernel=${5:-}
scale=1
[ -z "$kernel" ] || scale=4
# No image where BusyBox was not fetched: skipped (CTest's status 77).
[ -f "$image" ] || { echo "shell session: no root image at $image"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# The board writes into its flash image: every run gets its own copy.
cp --sparse=always "$image" "$work/nand.img"
sed "s#^image = .*#image = $work/nand.img#" "$board" >"$work/board"
mkfifo "$work/keys"
"$prog" --board "$work/board" --seed "$seed" ${kernel:+--virtual-time --image "$kernel"} <"$work/keys" >"$work/raw" 2>&1 &
pid=$!
exec 3>"$work/keys"

fail() {
  tr -d '\r' <"$work/raw"
  echo "shell session (seed $seed): $*"
  exit 1
}
transcript() { tr -d '\r' <"$work/raw"; }
# Waits until a transcript line matches the pattern (a grep expression).
wait_for() {
  tries=0
  until transcript | grep -q -e "$1"; do
    kill -0 "$pid" 2>/dev/null || fail "the board ended while waiting for: $1"
    tries=$((tries + 1))
    [ $tries -lt $((${2:-120} * 10 * scale)) ] || fail "timed out waiting for: $1"
    sleep 0.1
  done
}
n=0
# Types the marker line: it prints @@DONE<n>@@ and the exit status of what
# ran before it, and the check waits for that output.
marker() {
  n=$((n + 1))
  printf 'echo "@@""DONE%d@@ $?"\n' "$n" >&3
  wait_for "^@@DONE$n@@ " "${1:-120}"
}
# Types a command line with the marker on the same line, so that nothing is
# typed ahead into the command's output.
run() {
  n=$((n + 1))
  printf '%s; echo "@@""DONE%d@@ $?"\n' "$1" "$n" >&3
  wait_for "^@@DONE$n@@ " "${2:-120}"
}

wait_for "^Welcome to Zelvo on zelvo\.$" 600
wait_for "zelvo:/# " 120
run "uname -a"
run "cat /proc/cpuinfo"
run "cat /proc/meminfo"
run "cat /proc/interrupts"
run "ps"
run "mount"
run "df"
run "ls -l /dev /sys/class"
run "dmesg | head"
run "yes | head -n 100000 | wc -l" 300
# A file written on the root, synced, and read back past the page cache.
run "echo kept on the root >/root/note && sync && echo 3 >/proc/sys/vm/drop_caches && cat /root/note"
# Ctrl-Z stops the foreground job (cat reading the terminal), fg resumes it
# and it reads on until Ctrl-D. The job prints a line before it reads, and
# fg names the job before resuming it: each key is typed only once the
# job's side has the terminal, never while the shell's line editor (which
# reads ahead, without the discipline's echo) does.
printf '%s\n' "sh -c 'echo reading; exec cat'" >&3
wait_for "^reading$" 60
printf '\032' >&3
wait_for "Stopped" 60
printf 'fg\n' >&3
wait_for '^sh -c "echo reading; exec cat"$' 60
printf 'after fg\n\004' >&3
marker
stopped_job=$n
# Ctrl-C interrupts a sleep (BusyBox's sleep uses floating point beyond what
# the FPU emulator covers; usleep does not): the shell reports 130. The job
# prints a line first, so Ctrl-C is typed while it is in the foreground.
printf '%s\n' "sh -c 'echo sleeping; exec usleep 5000000'" >&3
wait_for "^sleeping$" 60
printf '\003' >&3
marker
interrupted=$n
run "pty_shell '' /bin/sh -c 'tty; echo in a pty'"
# An interactive shell in a pty takes it as its job-control terminal.
run "pty_shell \$'echo interactive in a pty\\nexit 3\\n' /bin/sh -i"
run "/bin/fault; echo fault status \$?"
run "echo the shell lives on"
printf 'reboot -f\n' >&3
exec 3>&-
set +e
wait "$pid"
rc=$?
pid=
set -e
out=$(transcript)
echo "$out"
[ "$rc" = 100 ] || fail "board exited with $rc, expected 100 (restart)"

# The transcript, in order.
rest=$out
for pattern in \
  '^Zelvo zelvo 3\.9\.6 .* mips [^ ]*$' \
  '^cpu model[[:space:]]*: SrvtCoreD' \
  '^MemTotal:' \
  ' serial$' \
  '^ *1 .*init$' \
  ' on / type ubifs [(]rw' \
  '^tmpfs .* /tmp$' \
  'console' \
  '^100000$' \
  '^@@DONE10@@ 0$' \
  '^kept on the root$' \
  'Stopped' \
  '^after fg$' \
  "^@@DONE${stopped_job}@@ 0\$" \
  "^@@DONE${interrupted}@@ 130\$" \
  '^/dev/pts/[0-9]*$' \
  '^in a pty$' \
  '^interactive in a pty$' \
  '^exit 3$' \
  '^about to fault$' \
  '^Segmentation fault' \
  '^fault status 139$' \
  '^the shell lives on$'; do
  after=$(printf '%s\n' "$rest" | awk -v p="$pattern" 'found { print; next } $0 ~ p { found = 1 } END { exit !found }') ||
    { echo "shell session (seed $seed): missing or out of order: $pattern"; exit 1; }
  rest=$after
done
printf '%s\n' "$out" | grep -q "still alive" && { echo "the faulting program went on"; exit 1; }
printf '%s\n' "$out" | grep -q -e "job control turned off" -e "can't set tty process group" &&
  { echo "a shell could not take its terminal for job control"; exit 1; }
echo "shell session (seed $seed): ok"
