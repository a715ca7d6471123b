// BusyBox's keymap applets on the console: a binary keymap that loadkmap
// loaded reads back through dumpkmap byte for byte, and a changed map
// loads and reads back changed.
#include <zelvo/ktest.h>

#include "../../../fs/ktest_busybox.h"
#include "ktest_vt.h"

namespace zelvo {

KTEST(busybox, keymaps_loaded_by_loadkmap_read_back_identical_through_dumpkmap) {
  ktest_vt::vt_up();
  ktest::busybox bb;
  KASSERT(bb.present());
  // The applets find the console through /dev/tty0. dumpkmap writes the
  // 7-byte magic, one flag byte for each of 256 keymaps and 128 entries of
  // each flagged map; it flags ten maps, three of which the default tables
  // do not have: their entry 0 reads as "no such map" (octal 177) until
  // loadkmap's entries allocate them, and then as "allocated" (176).
  // The changed map has key 30 of the plain map (the first one) turned
  // into 'q'.
  ktest::busybox::run r(bb, "sh", "-c",
                        "mknod /dev/tty0 c 4 0 && dumpkmap > /tmp/a && head -c 7 /tmp/a && echo &&"
                        " loadkmap < /tmp/a && dumpkmap > /tmp/b && cmp -l /tmp/a /tmp/b | sed 's/^ *[0-9]* //' &&"
                        " loadkmap < /tmp/b && dumpkmap > /tmp/c && cmp /tmp/b /tmp/c && echo same &&"
                        " cp /tmp/b /tmp/d && printf '\\161\\373' | dd of=/tmp/d bs=1 seek=$((263 + 60)) conv=notrunc 2>/dev/null &&"
                        " loadkmap < /tmp/d && dumpkmap > /tmp/e && cmp /tmp/d /tmp/e && ! cmp -s /tmp/b /tmp/e && echo changed &&"
                        " loadkmap < /tmp/b && dumpkmap | cmp - /tmp/b && echo restored");
  KEXPECT(r.ended);
  KEXPECT_STREQ(r.output(), "bkeymap\n177 176\n177 176\n177 176\nsame\nchanged\nrestored\n");
  KEXPECT_EQ(r.status, 0);
}

}  // namespace zelvo
