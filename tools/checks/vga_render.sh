#!/bin/sh
# The VGA adapter's picture of a MIPS program's text (user/programs/vt_vga.c),
# judged by tools nobody here wrote: the PNG must pass pngcheck, and
# ImageMagick must find no pixel differing from the screen it draws itself.
# 640 x 400 (80 x 25 cells of 8 x 16), black; on row r, line i = r + 5 of
# the program: a full block in colour 1 + i % 7 at column i, beside it an
# upper half block in grey on colour 1 + (i + 3) % 7; the underline cursor
# (scan lines 13 and 14) in grey at column 31 of the last row.
#   vga_render.sh KTEST_PROGRAM
. "$(dirname "$0")/render_common.sh"
render_run "$1" ZELVO_VGA_PNG vgacon.a_program_draws_coloured_text_that_the_adapter_shows
colour() {
  case $1 in
    1) echo '#aa0000' ;; 2) echo '#00aa00' ;; 3) echo '#aa5500' ;; 4) echo '#0000aa' ;;
    5) echo '#aa00aa' ;; 6) echo '#00aaaa' ;; *) echo '#aaaaaa' ;;
  esac
}
set --
r=0
while [ $r -lt 25 ]; do
  i=$((r + 5)); x=$((i * 8)); y=$((r * 16))
  set -- "$@" -fill "$(colour $((1 + i % 7)))" -draw "rectangle $x,$y $((x + 7)),$((y + 15))"
  set -- "$@" -fill '#aaaaaa' -draw "rectangle $((x + 8)),$y $((x + 15)),$((y + 7))"
  set -- "$@" -fill "$(colour $((1 + (i + 3) % 7)))" -draw "rectangle $((x + 8)),$((y + 8)) $((x + 15)),$((y + 15))"
  r=$((r + 1))
done
set -- "$@" -fill '#aaaaaa' -draw "rectangle 248,397 255,398"
convert -size 640x400 xc:black +antialias "$@" -define png:color-type=2 "$dir/expected.png" || exit 1
render_compare
