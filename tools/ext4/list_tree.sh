#!/bin/sh
# Lists a tree as the ext4 walk program prints a mounted volume: depth
# first, names of each directory in byte order, one line per entry:
#   path type mode links uid gid mtime [size cksum | target | -]
# type d, f, l or p; mode in octal; files carry their size and POSIX cksum,
# symbolic links their target, directories and FIFOs a dash.
export LC_ALL=C
walk() {
  for name in $(ls -A "$1/$2" | sort); do
    rel=${2:+$2/}$name
    p=$1/$rel
    set -- "$1" "$2" "$rel" "$p"
    meta=$(stat -c '%a %h %u %g %Y' "$4")
    if [ -L "$4" ]; then
      echo "/$3 l $meta $(readlink "$4")"
    elif [ -d "$4" ]; then
      echo "/$3 d $meta -"
      walk "$1" "$3"
    elif [ -p "$4" ]; then
      echo "/$3 p $meta -"
    else
      echo "/$3 f $meta $(cksum < "$4" | awk '{ print $2, $1 }')"
    fi
  done
}
walk "$1" ""
