// Sequential text files: a show function prints one record at a time into
// the reader's buffer, driven by start/next/stop over a position.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct seq_file {
  char* buf;
  size_t size;
  size_t count;  // bytes written so far; size when it overflowed
  void* priv;
};

struct seq_operations {
  void* (*start)(seq_file* m, u64* pos);
  void (*stop)(seq_file* m, void* v);
  void* (*next)(seq_file* m, void* v, u64* pos);
  int (*show)(seq_file* m, void* v);
};

int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_puts(seq_file* m, const char* s);

// Whether the buffer ran full: the reader must retry with a larger one.
inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

// Runs a whole sequence into buf (what one read of the file from offset 0
// returns when buf is large enough); the number of bytes, or -1 when the
// buffer was too small.
long seq_read_all(const seq_operations* ops, char* buf, size_t size);

}  // namespace zelvo
