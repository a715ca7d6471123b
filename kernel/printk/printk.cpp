// printk. Until the log buffer and the console layer exist, each message is
// formatted and written straight to the boot firmware's console, without
// its level marker.
#include <asm/tlx_console.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// Skips a leading level marker (0x01 and a digit).
const char* skip_level(const char* text) {
  if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') return text + 2;
  return text;
}

}  // namespace

int vprintk(const char* fmt, va_list args) {
  char line[1024];
  int n = vsnprintf(line, sizeof(line), fmt, args);
  if (n >= static_cast<int>(sizeof(line))) n = sizeof(line) - 1;
  const char* text = skip_level(line);
  int len = n - static_cast<int>(text - line);
  tlx_console_write(text, len);
  return len;
}

int printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vprintk(fmt, args);
  va_end(args);
  return n;
}

}  // namespace zelvo
