// For kernel tests: reading back what went into the kernel log.
#pragma once



#include "printk_internal.h"

namespace zelvo::log_capture {

// The sequence number the next record will get.
inline u64 mark() {
  spin_irqsave_guard guard(&logbuf_lock);
  return log_next_seq;
}

// The texts of the records stored since seq, each followed by a newline.
inline const char* since(u64 seq) {
  static char out[65536];
  size_t len = 0;
  spin_irqsave_guard guard(&logbuf_lock);
  if (seq < log_first_seq) seq = log_first_seq;
  u32 idx = log_first_idx;
  for (u64 s = log_first_seq; s < log_next_seq; ++s, idx = log_next(idx)) {
    if (s < seq) continue;
    log_record* msg = log_from_idx(idx);
    for (u16 i = 0; i < msg->text_len && len + 2 < sizeof(out); ++i) out[len++] = msg->text()[i];
    if (len + 1 < sizeof(out)) out[len++] = '\n';
  }
  out[len] = 0;
  return out;
}

// The line still being built from fragments.
inline const char* open_line() {
  static char out[LOG_LINE_MAX + 1];
  spin_irqsave_guard guard(&logbuf_lock);
  u32 n = cont.flushed ? 0 : cont.len;
  for (u32 i = 0; i < n; ++i) out[i] = cont.buf[i];
  out[n] = 0;
  return out;
}

// The newest record.
inline log_record* last_record() {
  spin_irqsave_guard guard(&logbuf_lock);
  u32 idx = log_first_idx;
  for (u64 s = log_first_seq; s + 1 < log_next_seq; ++s) idx = log_next(idx);
  return log_from_idx(idx);
}

inline bool contains(const char* haystack, const char* needle) {
  for (; *haystack; ++haystack) {
    size_t i = 0;
    while (needle[i] && haystack[i] == needle[i]) ++i;
    if (!needle[i]) return true;
  }
  return !*needle;
}

}  // namespace zelvo::log_capture
