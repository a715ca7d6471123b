// The fatal start-up report: to the firmware console when there is one,
// else to the kernel log and the bug trap.
#include <stdarg.h>
#include <asm/bootinfo.h>
#include <asm/delay.h>
#include <asm/tlx.h>
#include <asm/vodedav.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 TLX_DIE_BUFSIZE = 128;
char die_buf[TLX_DIE_BUFSIZE];

// Gives the firmware console time to drain before the firmware exits.
void drain_delay() {
#ifdef ZELVO_TARGET
  for (u32 i = 0; i < 0x7fffffffu; ++i) smp_mb();
#else
  __delay(0x7fffffff);
#endif
}

}  // namespace

// A message too long for the buffer is cut so that "\r\n" still ends it.
void tlx_die(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vscnprintf(die_buf, TLX_DIE_BUFSIZE - 2, fmt, args);
  va_end(args);
  strlcat(die_buf, "\r\n", TLX_DIE_BUFSIZE);

  if (tlx_seal == TLX_SEAL) {
    s32 handle = tlx_getstdhandle(TLX_STDHANDLE_CONSOLE);
    if (handle >= 0) {
      tlx_write(handle, die_buf, static_cast<s32>(strlen(die_buf)));
      drain_delay();
      tlx_exit(0, 1);
      for (;;) {
      }
    }
  }
  printk(KERN_ERR "%s", die_buf);
  BUG();
}

}  // namespace zelvo
