#!/bin/sh
# The board display's picture of a MIPS program's test pattern, judged by
# tools nobody here wrote: the PNG the display model renders must pass
# pngcheck, and ImageMagick must find no pixel differing from the pattern
# it draws itself (64 x 48: red, green, blue and white bars of 16 pixels on
# rows 0-39, the reverse order on rows 40-47).
#   fb_render.sh KTEST_PROGRAM
. "$(dirname "$0")/render_common.sh"
render_run "$1" ZELVO_DISPLAY_PNG fb_pci.a_program_draws_a_test_pattern_on_the_board_display
convert -size 16x40 xc:'#ff0000' xc:'#00ff00' xc:'#0000ff' xc:'#ffffff' +append "$dir/top.png" &&
  convert -size 16x8 xc:'#ffffff' xc:'#0000ff' xc:'#00ff00' xc:'#ff0000' +append "$dir/bottom.png" &&
  convert "$dir/top.png" "$dir/bottom.png" -append -define png:color-type=2 "$dir/expected.png" || exit 1
render_compare
