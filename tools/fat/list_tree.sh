#!/bin/sh
# Lists a tree as the FAT walk program prints a mounted volume: depth
# first, names of each directory in byte order, one line per entry:
#   path type mtime [size cksum | -]
# type d or f; files carry their size and POSIX cksum, directories a dash.
export LC_ALL=C
walk() {
  ls -A "$1/$2" | sort | while IFS= read -r name; do
    rel=${2:+$2/}$name
    p=$1/$rel
    meta=$(stat -c '%Y' "$p")
    if [ -d "$p" ]; then
      echo "/$rel d $meta -"
      walk "$1" "$rel"
    else
      echo "/$rel f $meta $(cksum < "$p" | awk '{ print $2, $1 }')"
    fi
  done
}
walk "$1" ""
