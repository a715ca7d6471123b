# Shared by the render checks (sourced): runs one kernel test with the
# display model's PNG path in an environment variable, checks the PNG with
# pngcheck, and compares it with the expected picture by ImageMagick's
# count of differing pixels.
#   render_run KTEST_PROGRAM VARIABLE TEST   (the render is $dir/render.png)
#   render_compare                           ($dir/expected.png against it)
for tool in pngcheck convert compare; do
  command -v $tool >/dev/null || { echo "$tool is missing (Debian packages pngcheck, imagemagick; make deps)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

render_run() {
  env "$2=$dir/render.png" "$1" "$3" >/dev/null || { echo "the kernel test failed"; exit 1; }
  pngcheck "$dir/render.png" || exit 1
}

render_compare() {
  ae=$(compare -metric AE "$dir/render.png" "$dir/expected.png" null: 2>&1)
  echo "differing pixels: $ae"
  [ "$ae" = "0" ] || exit 1
}
