// BusyBox's keymap applets on the console: a binary keymap that loadkmap
// loaded reads back through dumpkmap byte for byte, a changed map loads
// and reads back changed; and a keymap from Debian's data, loaded through
// KDSKBENT, reads back through KDGKBENT.
#include <zelvo/ktest.h>

#include "../../../fs/ktest_busybox.h"
#include "keyboard_internal.h"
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

namespace zelvo {

namespace {

// Every keymap's entries as they were, put back (and maps allocated since
// freed) when the test ends, so that a loaded keymap stays in its test.
struct keymaps_kept {
  u16* saved = static_cast<u16*>(kmalloc(MAX_NR_KEYMAPS * NR_KEYS * sizeof(u16), GFP_KERNEL));
  bool had[MAX_NR_KEYMAPS] = {};
  keymaps_kept() {
    for (u32 i = 0; i < MAX_NR_KEYMAPS; ++i)
      if ((had[i] = key_maps[i])) memcpy(saved + i * NR_KEYS, key_maps[i], NR_KEYS * sizeof(u16));
  }
  ~keymaps_kept() {
    u32 flags = spin_lock_irqsave(&kbd_event_lock);
    for (u32 i = 0; i < MAX_NR_KEYMAPS; ++i) {
      u16* map = key_maps[i];
      if (had[i] && map) {
        memcpy(map, saved + i * NR_KEYS, NR_KEYS * sizeof(u16));
      } else if (!had[i] && map) {
        key_maps[i] = nullptr;
        if (map[0] == K_ALLOCATED) {
          kfree(map);
          keymap_count--;
        }
      }
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    kfree(saved);
  }
};

}  // namespace

// A keymap of Debian's console data, compiled by the host's loadkeys -b
// (tools/checks/kbd_loadkeys.sh puts it in the test's input directory as
// "keymap.bmap"): a MIPS program loads it through KDSKBENT and every entry
// reads back the same through KDGKBENT; BusyBox's loadkmap loads it too. The check uses the German map,
// whose Y and Z keys are swapped against the default tables.
KTEST(busybox, a_debian_keymap_loaded_by_a_program_reads_back_through_kdgkbent) {
  if (zs_ktest_host_program_size("keymap.bmap") <= 0) return;  // only with the host check
  ktest_vt::vt_up();
  keymaps_kept kept;
  ktest::busybox bb;
  KASSERT(bb.present());
  KASSERT(bb.add_user_program("kbd_keymap_file"));
  KASSERT(ktest::busybox::add_host_file("keymap.bmap", "/tmp/keymap.bmap"));
  KEXPECT_EQ(KVAL(key_maps[0][21]), u32{'y'});
  ktest::busybox::run r(bb, "kbd_keymap_file", "/tmp/keymap.bmap");
  KEXPECT(r.ended);
  s64 maps = (zs_ktest_host_program_size("keymap.bmap") - 263) / 256;
  char want[32];
  snprintf(want, sizeof want, "maps %d\n", static_cast<int>(maps));
  KEXPECT_STREQ(r.output(), want);
  KEXPECT_EQ(r.status, 0);
  KEXPECT_EQ(KVAL(key_maps[0][21]), u32{'z'});
  KEXPECT_EQ(KVAL(key_maps[0][44]), u32{'y'});
  // The same file through BusyBox's loadkmap reads back through dumpkmap,
  // byte for byte but for entry 0 of the three maps that the default
  // tables lack: loadkmap allocates them, and they read as "allocated"
  // (octal 176) where the file has 0.
  ktest::busybox::run again(bb, "sh", "-c",
                            "mknod /dev/tty0 c 4 0 && loadkmap < /tmp/keymap.bmap && dumpkmap > /tmp/out &&"
                            " cmp -l /tmp/keymap.bmap /tmp/out | tr -s ' ' | sed 's/^ //'; wc -c < /tmp/out");
  KEXPECT(again.ended);
  KEXPECT_STREQ(again.output(), "1544 0 176\n2056 0 176\n2312 0 176\n2823\n");
  KEXPECT_EQ(again.status, 0);
}

}  // namespace zelvo
