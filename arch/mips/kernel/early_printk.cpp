// The early console: kernel messages through the board's character output,
// from the platform set-up until a real console takes over.
#include <asm/setup.h>
#include <asm/vodedav.h>
#include <zelvo/console.h>

namespace zelvo {

namespace {

// A newline goes out as carriage return and newline; a zero byte ends the text.
void early_console_write(console*, const char* text, u32 count) {
  for (u32 i = 0; i < count && text[i]; ++i) {
    if (text[i] == '\n') prom_putchar('\r');
    prom_putchar(text[i]);
  }
}

console early_console = {
    .name = "early",
    .write = early_console_write,
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = -1,
};
bool early_console_initialized;

}  // namespace

void setup_early_printk() {
  if (early_console_initialized) return;
  early_console_initialized = true;
  register_console(&early_console);
}

}  // namespace zelvo
