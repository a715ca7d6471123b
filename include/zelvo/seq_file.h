// Sequential text files: a producer prints one record at a time into a
// kernel buffer, driven by start/next/stop over a position; the engine turns
// that into a readable, seekable file and grows the buffer when a record
// does not fit.
#pragma once

#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/types.h>

namespace zelvo {

struct file;
struct inode;
struct seq_operations;

struct seq_file {
  char* buf;
  u32 size;
  u32 from;   // first byte of the buffer not yet handed to the reader
  u32 count;  // bytes not yet handed out; size when a record overflowed
  s64 index;  // record at which the next production starts
  s64 read_pos;
  u64 version;
  mutex lock;
  const seq_operations* op;
  int poll_event;
  void* priv;
};

struct seq_operations {
  void* (*start)(seq_file* m, s64* pos);
  void (*stop)(seq_file* m, void* v);
  void* (*next)(seq_file* m, void* v, s64* pos);
  int (*show)(seq_file* m, void* v);
};

// What start helpers return for a header record at position 0.
inline void* const SEQ_START_TOKEN = reinterpret_cast<void*>(1);

int seq_open(file* f, const seq_operations* op);
int seq_release(inode* inode, file* f);
int single_open(file* f, int (*show)(seq_file*, void*), void* data);
int single_release(inode* inode, file* f);
void* __seq_open_private(file* f, const seq_operations* op, int psize);
int seq_open_private(file* f, const seq_operations* op, int psize);
int seq_release_private(inode* inode, file* f);

ssize_t seq_read(file* f, u32 buf, size_t size, s64* ppos);
s64 seq_lseek(file* f, s64 offset, int whence);

int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_vprintf(seq_file* m, const char* fmt, __builtin_va_list args);
int seq_puts(seq_file* m, const char* s);
int seq_putc(seq_file* m, char c);
int seq_write(seq_file* m, const void* data, size_t len);
int seq_escape(seq_file* m, const char* s, const char* esc);
int seq_bitmap(seq_file* m, const u32* bits, u32 nr_bits);
int seq_bitmap_list(seq_file* m, const u32* bits, u32 nr_bits);
int seq_put_decimal_ull(seq_file* m, char delimiter, u64 num);
int seq_put_decimal_ll(seq_file* m, char delimiter, s64 num);
char* mangle_path(char* s, const char* p, const char* esc);

// Whether the buffer ran full: the engine retries with a larger one.
inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

list_head* seq_list_start(list_head* head, s64 pos);
list_head* seq_list_start_head(list_head* head, s64 pos);
list_head* seq_list_next(void* v, list_head* head, s64* ppos);
hlist_node* seq_hlist_start(hlist_head* head, s64 pos);
void* seq_hlist_start_head(hlist_head* head, s64 pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos);
hlist_node* seq_hlist_start_rcu(hlist_head* head, s64 pos);
void* seq_hlist_start_head_rcu(hlist_head* head, s64 pos);
hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, s64* ppos);

// Runs a whole sequence into buf, as one read from offset 0 would return it
// when buf is large enough: the number of bytes (buf NUL-terminated), or -1
// when buf was too small. For in-kernel users that format a file's text
// without opening it.
long seq_read_all(const seq_operations* ops, char* buf, size_t size);

}  // namespace zelvo
