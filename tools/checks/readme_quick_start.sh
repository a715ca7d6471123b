#!/bin/sh
# Follows the README's quick start as a newcomer would, on a fresh clone of
# the repository's committed tree: the commands of its first code block, as
# written there, run in the clone at a terminal (script(1) gives them one, as
# a person has), and must boot the box to BusyBox's prompt, run a command
# typed there once the prompt shows, and quit on Ctrl-A X with status 0.
# What the first run would fetch from the network is copied in where it
# lands (Debian's BusyBox into build/busybox, the zlib and LZO sources into
# build/deps), so the clone's own scripts find it and fetch nothing; where
# the host lacks git, those, or a Debian package the installer would have
# to install, the check is skipped (77). Everything else is built from the
# clone, as the README's command does it.
#   readme_quick_start.sh REPOSITORY BUSYBOX DEPS_DIR
set -e
repo=$1 busybox=$2 deps=$3
skip() { echo "readme quick start: $*; skipped"; exit 77; }
command -v git >/dev/null || skip "no git"
command -v script >/dev/null || skip "no script(1) to give the run a terminal"
git -C "$repo" rev-parse --verify -q HEAD >/dev/null || skip "$repo is not a git repository"
[ -x "$busybox" ] || skip "no BusyBox at $busybox (make busybox)"
[ -f "$deps/zlib/zlib.h" ] && [ -f "$deps/lzo2/minilzo/minilzo.c" ] || skip "no zlib and LZO sources in $deps"
# The installer's packages, read from the installer itself: one missing
# would be installed from the network.
packages=$(sed -n 's/^packages="\(.*\)"$/\1/p' "$repo/tools/install-deps.sh")
[ -n "$packages" ] || { echo "readme quick start: no package list in tools/install-deps.sh"; exit 1; }
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || skip "package $p is not installed"
done

work=$(mktemp -d)
pid=
cleanup() {
  # The run is a process group of its own (make, ninja, the board).
  [ -z "$pid" ] || kill -- "-$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

git clone -q "$repo" "$work/clone"
clone=$work/clone
mkdir -p "$clone/build/deps" "$clone/build/busybox/bin"
cp "$busybox" "$clone/build/busybox/bin/busybox"
cp -R "$deps/zlib" "$deps/lzo2" "$clone/build/deps/"

# The first fenced code block after the "Quick start" heading.
commands=$(awk '/^## Quick start/ { s = 1; next }
  s && /^```/ { if (in_block) exit; in_block = 1; next }
  in_block { print }' "$clone/README.md")
[ -n "$commands" ] || { echo "readme quick start: no code block under ## Quick start in README.md"; exit 1; }
echo "readme quick start: running, in a clone of $repo:"
printf '%s\n' "$commands" | sed 's/^/  /'

mkfifo "$work/keys"
(cd "$clone" && exec setsid script -qefc "$commands" /dev/null) <"$work/keys" >"$work/raw" 2>&1 &
pid=$!
exec 3>"$work/keys"
transcript() { tr -d '\r' <"$work/raw"; }
fail() {
  transcript | tail -n 60
  echo "readme quick start: $*"
  exit 1
}
# Bounded by the host's clock below CTest's limit, so that a run that stops
# somewhere prints its output.
wait_for() {
  deadline=$(($(date +%s) + $2))
  until transcript | grep -q -e "$1"; do
    kill -0 "$pid" 2>/dev/null || fail "the run ended while waiting for: $1"
    [ "$(date +%s)" -lt $deadline ] || fail "timed out waiting for: $1"
    sleep 0.5
  done
}
# The first run builds the board program and the root image.
wait_for "zelvo:/# " 2400
printf 'echo "quick""start" $((6 * 7))\n' >&3
wait_for "^quickstart 42$" 120
printf '\001x' >&3
exec 3>&-
deadline=$(($(date +%s) + 60))
while kill -0 "$pid" 2>/dev/null; do
  [ "$(date +%s)" -lt $deadline ] || fail "Ctrl-A X did not end the run"
  sleep 0.2
done
set +e
wait "$pid"
rc=$?
pid=
set -e
[ "$rc" = 0 ] || fail "the run ended with status $rc after Ctrl-A X"
echo "readme quick start: ok"
