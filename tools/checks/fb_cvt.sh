#!/bin/sh
# CVT timings judged by a calculator nobody here wrote: a kernel test saves
# the modelines of standard modes, and the host's cvt (Debian xcvt) must
# give the same clock, horizontal and vertical timings and sync polarities.
#   fb_cvt.sh KTEST_PROGRAM
ktest=$1
command -v cvt >/dev/null || { echo "cvt is missing (Debian package xcvt; make deps installs it)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ZELVO_KTEST_OUT=$out "$ktest" fb_cvt.modelines_for_the_host_check >/dev/null || { echo "the kernel test failed"; exit 1; }
[ -s "$out/fb_cvt_modelines.txt" ] || { echo "no modelines were saved"; exit 1; }
while read -r x y r kind ours; do
  if [ "$kind" = "-r" ]; then host=$(cvt -r "$x" "$y" "$r"); else host=$(cvt "$x" "$y" "$r"); fi
  theirs=$(printf '%s\n' "$host" | sed -n 's/^Modeline "[^"]*" *//p' | tr -s ' ')
  echo "$x x $y @ $r $kind: kernel: $ours"
  echo "$x x $y @ $r $kind: cvt:    $theirs"
  [ "$ours" = "$theirs" ] || { echo "mismatch"; exit 1; }
done <"$out/fb_cvt_modelines.txt"
