// The early console: kernel messages through the boot firmware's console,
// from the platform set-up until the serial console takes over.
#include <asm/setup.h>
#include <asm/tlx_console.h>
#include <zelvo/console.h>

namespace zelvo {

namespace {

// A newline goes out as carriage return and newline; a zero byte ends the text.
void early_console_write(console*, const char* text, u32 count) {
  u32 start = 0;
  for (u32 i = 0; i < count && text[i]; ++i) {
    if (text[i] != '\n') continue;
    tlx_console_write(text + start, static_cast<int>(i - start));
    tlx_console_write("\r\n", 2);
    start = i + 1;
  }
  u32 end = start;
  while (end < count && text[end]) ++end;
  if (end > start) tlx_console_write(text + start, static_cast<int>(end - start));
}

console early_console = {
    .name = "early",
    .write = early_console_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};
bool early_console_initialized;

}  // namespace

void setup_early_printk() {
  if (early_console_initialized) return;
  early_console_initialized = true;
  register_console(&early_console);
}

}  // namespace zelvo
