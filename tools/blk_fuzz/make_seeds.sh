#!/bin/sh
# Fuzzer seeds: an options byte of 0 and the first 64 KiB of each image.
#   make_seeds.sh IMAGE_DIR SEED_DIR
set -e
mkdir -p "$2"
for img in mbr gpt gpt_badpri mac fat; do
  { printf '\000'; head -c 65536 "$1/$img.img"; } > "$2/$img"
done
