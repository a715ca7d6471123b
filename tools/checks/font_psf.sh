#!/bin/sh
# A 512-glyph PSF font of Debian's console data (package console-data),
# loaded into a console on the VGA adapter and read back
# by a MIPS program (user/programs/vt_font_psf.c), which then shows every
# glyph; the adapter's picture must pass pngcheck and equal the picture
# drawn here from the font file: 640 x 400, black, glyph g in grey at
# row g / 32, column g % 32, glyph 32 in every other cell, no cursor.
# Skipped (77) when the package is missing.
#   font_psf.sh KTEST_PROGRAM
font=/usr/share/consolefonts/LatArCyrHeb-16.psf.gz
[ -f "$font" ] || { echo "$font is missing (Debian package console-data; make deps)"; exit 77; }
. "$(dirname "$0")/render_common.sh"
gzip -dc "$font" >"$dir/font.psf" || exit 1
export ZELVO_KTEST_IN="$dir"
render_run "$1" ZELVO_VGA_PNG vgacon.a_debian_font_loaded_by_a_program_reads_back_and_shows
# The font's bytes as numbers, then one PBM row for each scan line.
od -An -v -tu1 "$dir/font.psf" | awk '
  { for (i = 1; i <= NF; ++i) b[n++] = $i }
  END {
    count = b[2] % 2 ? 512 : 256; height = b[3]
    printf "P1\n640 %d\n", 25 * height
    for (y = 0; y < 25 * height; ++y) {
      row = int(y / height); line = y % height; out = ""
      for (col = 0; col < 80; ++col) {
        g = row * 32 + col
        if (col >= 32 || g >= count) g = 32
        v = b[4 + g * height + line]
        for (bit = 128; bit >= 1; bit /= 2) { out = out (v >= bit ? "1 " : "0 "); if (v >= bit) v -= bit }
      }
      print out
    }
  }' >"$dir/expected.pbm" || exit 1
convert "$dir/expected.pbm" -negate -colorspace sRGB -fill '#aaaaaa' -opaque white \
  -define png:color-type=2 "$dir/expected.png" || exit 1
render_compare
