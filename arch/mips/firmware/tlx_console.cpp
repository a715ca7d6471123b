#include <asm/bootinfo.h>
#include <asm/tlx.h>
#include <asm/tlx_console.h>

namespace zelvo {

namespace {

bool bound;

}  // namespace

void tlx_early_bind() {
  if (bound) return;
  tlx_init(tlx_handle, tlx_entry);
  bound = true;
}

void tlx_console_write(const char* text, int len) {
  if (tlx_seal != TLX_SEAL || len <= 0) return;
  tlx_early_bind();
  s32 handle = tlx_getstdhandle(TLX_STDHANDLE_CONSOLE);
  if (handle < 0) return;
  tlx_write(handle, text, len);
}

}  // namespace zelvo
