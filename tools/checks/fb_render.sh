#!/bin/sh
# The board display's picture of a MIPS program's test pattern, judged by
# tools nobody here wrote: the PNG the display model renders must pass
# pngcheck, and ImageMagick must find no pixel differing from the pattern
# it draws itself (64 x 48: red, green, blue and white bars of 16 pixels on
# rows 0-39, the reverse order on rows 40-47).
#   fb_render.sh KTEST_PROGRAM
ktest=$1
for tool in pngcheck convert compare; do
  command -v $tool >/dev/null || { echo "$tool is missing (Debian packages pngcheck, imagemagick; make deps)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ZELVO_DISPLAY_PNG=$dir/render.png "$ktest" fb_pci.a_program_draws_a_test_pattern_on_the_board_display >/dev/null ||
  { echo "the kernel test failed"; exit 1; }
pngcheck "$dir/render.png" || exit 1
convert -size 16x40 xc:'#ff0000' xc:'#00ff00' xc:'#0000ff' xc:'#ffffff' +append "$dir/top.png" &&
  convert -size 16x8 xc:'#ffffff' xc:'#0000ff' xc:'#00ff00' xc:'#ff0000' +append "$dir/bottom.png" &&
  convert "$dir/top.png" "$dir/bottom.png" -append -define png:color-type=2 "$dir/expected.png" || exit 1
ae=$(compare -metric AE "$dir/render.png" "$dir/expected.png" null: 2>&1)
echo "differing pixels: $ae"
[ "$ae" = "0" ] || exit 1
