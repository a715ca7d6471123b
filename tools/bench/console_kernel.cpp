// Kernel half of the console benchmark: the consoles come up on the dummy
// display and the payload is written to a console's terminal through the
// driver's write, between the two marks.
#include <zelvo/ktest.h>

#include "../../drivers/tty/vt/ktest_vt.h"
#include "console_payload.h"

extern "C" {
void zs_console_bench_param(int which, char* buf, unsigned cap);
void zs_console_bench_mark(int end);
}

namespace zelvo {

KTEST(console_bench_box, run) {
  ktest_vt::vt_up();
  char count[16];
  zs_console_bench_param(0, count, sizeof count);
  u32 n = 0;
  for (const char* p = count; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<u32>(*p - '0');
  ktest_tty::in_thread([n] {
    ktest_vt::console_tty con(9);
    KASSERT_EQ(con.f.err, 0);
    constexpr u32 CHUNK = 4096;
    char* buf = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    KASSERT(buf != nullptr);
    console_bench::fill_payload(buf, n);
    zs_console_bench_mark(0);
    for (u32 off = 0; off < n;) {
      int len = static_cast<int>(n - off < CHUNK ? n - off : CHUNK);
      int put = con.put(buf + off, len);
      if (put <= 0) break;
      off += static_cast<u32>(put);
    }
    zs_console_bench_mark(1);
    kfree(buf);
  });
}

}  // namespace zelvo
