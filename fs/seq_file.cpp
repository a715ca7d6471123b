// Sequential text files: formatting records into the reader's buffer.
#include <stdarg.h>
#include <zelvo/kernel.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

namespace zelvo {

int seq_printf(seq_file* m, const char* fmt, ...) {
  if (m->count >= m->size) return -1;
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
  va_end(args);
  if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
    m->count += static_cast<size_t>(len);
    return 0;
  }
  m->count = m->size;
  return -1;
}

int seq_puts(seq_file* m, const char* s) { return seq_printf(m, "%s", s); }

long seq_read_all(const seq_operations* ops, char* buf, size_t size) {
  seq_file m = {buf, size, 0, nullptr};
  u64 pos = 0;
  void* v = ops->start(&m, &pos);
  while (v) {
    ops->show(&m, v);
    if (seq_has_overflowed(&m)) break;
    v = ops->next(&m, v, &pos);
  }
  ops->stop(&m, v);
  if (seq_has_overflowed(&m)) return -1;
  if (size) buf[m.count] = 0;
  return static_cast<long>(m.count);
}

}  // namespace zelvo
