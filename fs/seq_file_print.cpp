// Sequential files: the output helpers that append to the buffer (each
// marks overflow by filling count to size) and the list-walking helpers.
#include <stdarg.h>
#include <zelvo/bitmap.h>
#include <zelvo/kernel.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int overflow(seq_file* m) {
  m->count = m->size;
  return -1;
}

}  // namespace

int seq_vprintf(seq_file* m, const char* fmt, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (len >= 0 && m->count + static_cast<u32>(len) < m->size) {
      m->count += static_cast<u32>(len);
      return 0;
    }
  }
  return overflow(m);
}

int seq_printf(seq_file* m, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = seq_vprintf(m, fmt, args);
  va_end(args);
  return ret;
}

int seq_write(seq_file* m, const void* data, size_t len) {
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += static_cast<u32>(len);
    return 0;
  }
  return overflow(m);
}

int seq_puts(seq_file* m, const char* s) { return seq_write(m, s, strlen(s)); }

int seq_putc(seq_file* m, char c) {
  if (m->count >= m->size) return -1;
  m->buf[m->count++] = c;
  return 0;
}

int seq_escape(seq_file* m, const char* s, const char* esc) {
  char* end = m->buf + m->size;
  char* p = m->buf + m->count;
  for (char c; (c = *s) != 0 && p < end; ++s) {
    if (!strchr(esc, c)) {
      *p++ = c;
      continue;
    }
    if (p + 3 >= end) return overflow(m);
    *p++ = '\\';
    *p++ = static_cast<char>('0' + ((c & 0300) >> 6));
    *p++ = static_cast<char>('0' + ((c & 070) >> 3));
    *p++ = static_cast<char>('0' + (c & 07));
  }
  m->count = static_cast<u32>(p - m->buf);
  return 0;
}

char* mangle_path(char* s, const char* p, const char* esc) {
  while (s <= p) {
    char c = *p++;
    if (!c) return s;
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      *s++ = '\\';
      *s++ = static_cast<char>('0' + ((c & 0300) >> 6));
      *s++ = static_cast<char>('0' + ((c & 070) >> 3));
      *s++ = static_cast<char>('0' + (c & 07));
    }
  }
  return nullptr;
}

namespace {

int put_bitmap(seq_file* m, const u32* bits, u32 nr_bits, bool as_list) {
  if (m->count < m->size) {
    char* at = m->buf + m->count;
    u32 room = m->size - m->count;
    int len = as_list ? bitmap_scnlistprintf(at, room, bits, static_cast<int>(nr_bits))
                      : bitmap_scnprintf(at, room, bits, static_cast<int>(nr_bits));
    if (m->count + static_cast<u32>(len) < m->size) {
      m->count += static_cast<u32>(len);
      return 0;
    }
  }
  return overflow(m);
}

}  // namespace

int seq_bitmap(seq_file* m, const u32* bits, u32 nr_bits) { return put_bitmap(m, bits, nr_bits, false); }
int seq_bitmap_list(seq_file* m, const u32* bits, u32 nr_bits) { return put_bitmap(m, bits, nr_bits, true); }

int seq_put_decimal_ull(seq_file* m, char delimiter, u64 num) {
  if (m->count + 2 >= m->size) return overflow(m);
  if (delimiter) m->buf[m->count++] = delimiter;
  if (num < 10) {
    m->buf[m->count++] = static_cast<char>('0' + num);
    return 0;
  }
  int len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), num);
  if (!len) return overflow(m);
  m->count += static_cast<u32>(len);
  return 0;
}

int seq_put_decimal_ll(seq_file* m, char delimiter, s64 num) {
  if (num >= 0) return seq_put_decimal_ull(m, delimiter, static_cast<u64>(num));
  if (m->count + 3 >= m->size) return overflow(m);
  if (delimiter) m->buf[m->count++] = delimiter;
  return seq_put_decimal_ull(m, '-', -static_cast<u64>(num));
}

// ---- Iteration over lists ------------------------------------------------------------

list_head* seq_list_start(list_head* head, s64 pos) {
  for (list_head* l = head->next; l != head; l = l->next)
    if (pos-- == 0) return l;
  return nullptr;
}

list_head* seq_list_start_head(list_head* head, s64 pos) {
  return pos ? seq_list_start(head, pos - 1) : head;
}

list_head* seq_list_next(void* v, list_head* head, s64* ppos) {
  list_head* l = static_cast<list_head*>(v)->next;
  ++*ppos;
  return l == head ? nullptr : l;
}

hlist_node* seq_hlist_start(hlist_head* head, s64 pos) {
  for (hlist_node* n = head->first; n; n = n->next)
    if (pos-- == 0) return n;
  return nullptr;
}

void* seq_hlist_start_head(hlist_head* head, s64 pos) {
  return pos ? static_cast<void*>(seq_hlist_start(head, pos - 1)) : SEQ_START_TOKEN;
}

hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos) {
  ++*ppos;
  return v == SEQ_START_TOKEN ? head->first : static_cast<hlist_node*>(v)->next;
}

hlist_node* seq_hlist_start_rcu(hlist_head* head, s64 pos) {
  for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
    if (pos-- == 0) return n;
  return nullptr;
}

void* seq_hlist_start_head_rcu(hlist_head* head, s64 pos) {
  return pos ? static_cast<void*>(seq_hlist_start_rcu(head, pos - 1)) : SEQ_START_TOKEN;
}

hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, s64* ppos) {
  ++*ppos;
  return v == SEQ_START_TOKEN ? rcu_dereference(head->first) : rcu_dereference(static_cast<hlist_node*>(v)->next);
}

}  // namespace zelvo
