// The kernel side of the console-emulator fuzzer.
//
// "fuzz_vt_write": the first byte of each input picks the console's width
// (a small or a very wide console), the rest is written to the console as
// a program would; the emulator must keep the cursor, the scrolling region
// and the record inside the screen whatever the bytes are.
#include <zelvo/bug.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>

#include "../../drivers/tty/vt/ktest_vt.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 1024;

void write_input(ktest_vt::console_tty& con, const u8* in, int len) {
  vc_data* vc = con.vc();
  static const u32 widths[] = {80, 1, 7, 300};
  console_lock();
  vc_resize(vc, len ? widths[in[0] & 3] : 80, len > 1 ? (in[1] & 31) + 1 : 25);
  console_unlock();
  con.put("\033c");
  if (len > 2) con.tty()->ops->write(con.tty(), in + 2, len - 2);
  BUG_ON(vc->vc_x >= vc->vc_cols || vc->vc_y >= vc->vc_rows);
  BUG_ON(vc->vc_top >= vc->vc_bottom || vc->vc_bottom > vc->vc_rows);
  BUG_ON(vc->vc_pos != vc->vc_origin + vc->vc_y * vc->vc_size_row + 2 * vc->vc_x);
  BUG_ON(vc->vc_npar >= NPAR);
  con.answers();
}

}  // namespace

KTEST(fuzz_vt_write, writes) {
  ktest_vt::vt_up();
  ktest_tty::in_thread([] {
    ktest_vt::console_tty con(30);
    BUG_ON(con.f.err);
    con.raw();
    u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
    for (;;) {
      int len = zs_fuzz_next_input(in, MAX_INPUT);
      if (len < 0) break;
      write_input(con, in, len);
      zs_fuzz_input_done();
    }
    kfree(in);
  });
}

}  // namespace zelvo
