// The generic value handlers of the sysctl rows: strings, vectors of ints
// (plain, bounded, and the tick conversions), vectors of unsigned longs and
// large bitmaps, with the text syntax every /proc/sys file shares.
#include <asm/uaccess.h>
#include <zelvo/bitmap.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {

// Numbers are read from at most this many characters, terminator included.
constexpr size_t TMPBUFLEN = 22;
constexpr char proc_wspace_sep[] = {' ', '\t', '\n'};
// Writes are taken from one page, NUL-terminated.
constexpr size_t WRITE_MAX = PAGE_SIZE - 1;
// Ticks per second and user ticks per second.
constexpr u32 TICKS_HZ = 1000;
constexpr u32 INT_MAX_VALUE = 0x7fffffffu;
// The largest count of 1/100 s a write may give.
constexpr u32 USERHZ_WRITE_MAX = 214748300u;

// Converts between one element and its sign and magnitude; nonzero refuses
// the value.
using int_conv = int (*)(bool* negp, u32* lvalp, int* valp, int write, void* data);

// The user's write, cut to one page and NUL-terminated, in a temporary
// page that the guard frees.
struct write_page {
  char* text = nullptr;
  ~write_page() {
    if (text) free_page(reinterpret_cast<unsigned long>(text));
  }
  int fetch(u32 buffer, size_t* left) {
    if (*left > WRITE_MAX) *left = WRITE_MAX;
    text = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!text) return -ENOMEM;
    if (copy_from_user(text, buffer, static_cast<u32>(*left))) return -EFAULT;
    text[*left] = 0;
    return 0;
  }
};

size_t proc_skip_spaces(char** buf) {
  char* tmp = skip_spaces(*buf);
  size_t skipped = static_cast<size_t>(tmp - *buf);
  *buf = tmp;
  return skipped;
}

void proc_skip_char(char** buf, size_t* size, char v) {
  while (*size && **buf == v) {
    --*size;
    ++*buf;
  }
}

// Reads one number (optional minus sign, then a number in automatic base)
// from the buffer; the character after it must be one of perm_tr when the
// input goes on, and is stored in *tr when given.
int proc_get_long(char** buf, size_t* size, u32* val, bool* neg, const char* perm_tr, size_t perm_tr_len,
                  char* tr) {
  size_t len = *size;
  if (!len) return -EINVAL;
  if (len > TMPBUFLEN - 1) len = TMPBUFLEN - 1;
  char tmp[TMPBUFLEN];
  memcpy(tmp, *buf, len);
  tmp[len] = 0;
  char* p = tmp;
  *neg = false;
  if (*p == '-' && *size > 1) {
    *neg = true;
    ++p;
  }
  if (!isdigit(static_cast<unsigned char>(*p))) return -EINVAL;
  // unsigned long is 32 bits wide on the board: larger numbers wrap.
  *val = static_cast<u32>(simple_strtoull(p, &p, 0));
  len = static_cast<size_t>(p - tmp);
  if (len == TMPBUFLEN - 1) return -EINVAL;
  if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len)) return -EINVAL;
  if (tr && len < *size) *tr = *p;
  *buf += len;
  *size -= len;
  return 0;
}

// Writes the number with its sign; output is cut silently at the end of
// the user's length.
int proc_put_long(u32* buf, size_t* size, u32 val, bool neg) {
  char tmp[TMPBUFLEN];
  char* p = tmp;
  if (neg) *p++ = '-';
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + val % 10);
    val /= 10;
  } while (val);
  while (n) *p++ = digits[--n];
  size_t len = static_cast<size_t>(p - tmp);
  if (len > *size) len = *size;
  if (copy_to_user(*buf, tmp, static_cast<u32>(len))) return -EFAULT;
  *size -= len;
  *buf += static_cast<u32>(len);
  return 0;
}

int proc_put_char(u32* buf, size_t* size, char c) {
  if (!*size) return 0;
  if (put_user(static_cast<u8>(c), *buf)) return -EFAULT;
  --*size;
  ++*buf;
  return 0;
}

// The magnitude and sign of an int.
void split_int(int v, bool* negp, u32* lvalp) {
  *negp = v < 0;
  *lvalp = *negp ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
}

int join_int(bool neg, u32 lval) { return static_cast<int>(neg ? 0u - lval : lval); }

int do_proc_dointvec_conv(bool* negp, u32* lvalp, int* valp, int write, void*) {
  if (write)
    *valp = join_int(*negp, *lvalp);
  else
    split_int(*valp, negp, lvalp);
  return 0;
}

struct do_proc_dointvec_minmax_conv_param {
  const int* min;
  const int* max;
};

int do_proc_dointvec_minmax_conv(bool* negp, u32* lvalp, int* valp, int write, void* data) {
  auto* param = static_cast<do_proc_dointvec_minmax_conv_param*>(data);
  if (!write) {
    split_int(*valp, negp, lvalp);
    return 0;
  }
  int val = join_int(*negp, *lvalp);
  if ((param->min && *param->min > val) || (param->max && *param->max < val)) return -EINVAL;
  *valp = val;
  return 0;
}

int do_proc_dointvec_jiffies_conv(bool* negp, u32* lvalp, int* valp, int write, void*) {
  if (write) {
    if (*lvalp > INT_MAX_VALUE / TICKS_HZ) return 1;
    *valp = join_int(*negp, *lvalp * TICKS_HZ);
  } else {
    split_int(*valp, negp, lvalp);
    *lvalp /= TICKS_HZ;
  }
  return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool* negp, u32* lvalp, int* valp, int write, void*) {
  if (write) {
    if (*lvalp > USERHZ_WRITE_MAX) return 1;
    *valp = join_int(*negp, clock_t_to_jiffies(*lvalp));
  } else {
    split_int(*valp, negp, lvalp);
    *lvalp = jiffies_to_clock_t(*lvalp);
  }
  return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool* negp, u32* lvalp, int* valp, int write, void*) {
  if (write) {
    *valp = join_int(*negp, msecs_to_jiffies(*lvalp));
  } else {
    split_int(*valp, negp, lvalp);
    *lvalp = jiffies_to_msecs(*lvalp);
  }
  return 0;
}

// Nothing to transfer: no variable, no size, an empty request, or a read
// past the start (every read returns the whole text at once).
bool nothing_to_do(const void* data, int maxlen, int write, size_t* lenp, const s64* ppos) {
  if (data && maxlen && *lenp && (!*ppos || write)) return false;
  *lenp = 0;
  return true;
}

int __do_proc_dointvec(void* tbl_data, ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos,
                       int_conv conv, void* data) {
  if (nothing_to_do(tbl_data, table->maxlen, write, lenp, ppos)) return 0;
  int* i = static_cast<int*>(tbl_data);
  int vleft = table->maxlen / static_cast<int>(sizeof(int));
  size_t left = *lenp;
  write_page page;
  char* p = nullptr;
  if (write) {
    if (int err = page.fetch(buffer, &left)) return err;
    p = page.text;
  }
  int err = 0;
  bool first = true;
  for (; left && vleft--; ++i, first = false) {
    bool neg;
    u32 lval;
    if (write) {
      left -= proc_skip_spaces(&p);
      if (!left) break;
      err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err) break;
      if (conv(&neg, &lval, i, 1, data)) {
        err = -EINVAL;
        break;
      }
    } else {
      if (conv(&neg, &lval, i, 0, data)) {
        err = -EINVAL;
        break;
      }
      if (!first) err = proc_put_char(&buffer, &left, '\t');
      if (err) break;
      err = proc_put_long(&buffer, &left, lval, neg);
      if (err) break;
    }
  }
  if (!write && !first && left && !err) err = proc_put_char(&buffer, &left, '\n');
  if (write && !err && left) left -= proc_skip_spaces(&p);
  if (write && first) return err ? err : -EINVAL;
  *lenp -= left;
  *ppos += static_cast<s64>(*lenp);
  return err;
}

int do_proc_dointvec(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos, int_conv conv, void* data) {
  return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// Unsigned longs: negative and out-of-bound numbers are skipped, keeping
// the element's old value. Reads show value * convdiv / convmul and writes
// store value * convmul / convdiv, in 64 bits so that equal factors are the
// identity for every value.
int __do_proc_doulongvec_minmax(void* data, ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos,
                                u32 convmul, u32 convdiv) {
  if (nothing_to_do(data, table->maxlen, write, lenp, ppos)) return 0;
  u32* i = static_cast<u32*>(data);
  const u32* min = static_cast<const u32*>(table->extra1);
  const u32* max = static_cast<const u32*>(table->extra2);
  int vleft = table->maxlen / static_cast<int>(sizeof(u32));
  size_t left = *lenp;
  write_page page;
  char* p = nullptr;
  if (write) {
    if (int err = page.fetch(buffer, &left)) return err;
    p = page.text;
  }
  int err = 0;
  bool first = true;
  for (; left && vleft--; ++i, first = false) {
    if (write) {
      bool neg;
      u32 val;
      left -= proc_skip_spaces(&p);
      if (!left) break;
      err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err) break;
      if (neg) continue;
      if ((min && val < *min) || (max && val > *max)) continue;
      *i = static_cast<u32>(u64{val} * convmul / convdiv);
    } else {
      u32 val = static_cast<u32>(u64{*i} * convdiv / convmul);
      if (!first) err = proc_put_char(&buffer, &left, '\t');
      if (err) break;
      err = proc_put_long(&buffer, &left, val, false);
      if (err) break;
    }
  }
  if (!write && !first && left && !err) err = proc_put_char(&buffer, &left, '\n');
  if (write && !err) left -= proc_skip_spaces(&p);
  if (write && first) return err ? err : -EINVAL;
  *lenp -= left;
  *ppos += static_cast<s64>(*lenp);
  return err;
}

// The variable may lie anywhere in kernel memory, so the text passes
// through a temporary buffer on its way to or from the user.
int copy_string_from_user(char* data, u32 buffer, size_t len) {
  char* bounce = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!bounce) return -ENOMEM;
  int err = copy_from_user(bounce, buffer, static_cast<u32>(len)) ? -EFAULT : 0;
  if (!err) {
    memcpy(data, bounce, len);
    data[len] = 0;
  }
  kfree(bounce);
  return err;
}

int copy_string_to_user(u32 buffer, const char* data, size_t len) {
  char* bounce = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!bounce) return -ENOMEM;
  memcpy(bounce, data, len);
  int err = copy_to_user(buffer, bounce, static_cast<u32>(len)) ? -EFAULT : 0;
  kfree(bounce);
  return err;
}

int _proc_do_string(char* data, int maxlen, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (!data || !maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    size_t len = 0;
    while (len < *lenp) {
      u8 c;
      if (get_user(c, buffer + static_cast<u32>(len))) return -EFAULT;
      if (c == 0 || c == '\n') break;
      ++len;
    }
    if (len >= static_cast<size_t>(maxlen)) len = static_cast<size_t>(maxlen) - 1;
    if (int err = copy_string_from_user(data, buffer, len)) return err;
    *ppos += static_cast<s64>(*lenp);
    return 0;
  }
  size_t len = strnlen(data, static_cast<size_t>(maxlen));
  if (*ppos > static_cast<s64>(len)) {
    *lenp = 0;
    return 0;
  }
  data += *ppos;
  len -= static_cast<size_t>(*ppos);
  if (len > *lenp) len = *lenp;
  if (len)
    if (int err = copy_string_to_user(buffer, data, len)) return err;
  if (len < *lenp) {
    if (put_user(static_cast<u8>('\n'), buffer + static_cast<u32>(len))) return -EFAULT;
    ++len;
  }
  *lenp = len;
  *ppos += static_cast<s64>(len);
  return 0;
}

// The set bits as ranges: "a" or "a-b", separated by commas, then a newline.
int large_bitmap_read(const u32* bitmap, u32 bits, u32 buffer, size_t* left) {
  bool first = true;
  int err = 0;
  for (u32 a = find_next_bit(bitmap, bits, 0); a < bits; a = find_next_bit(bitmap, bits, a)) {
    u32 b = find_next_zero_bit(bitmap, bits, a + 1) - 1;
    if (!first) err = proc_put_char(&buffer, left, ',');
    if (!err) err = proc_put_long(&buffer, left, a, false);
    if (!err && b != a) err = proc_put_char(&buffer, left, '-');
    if (!err && b != a) err = proc_put_long(&buffer, left, b, false);
    if (err) return err;
    first = false;
    a = b + 1;
  }
  return proc_put_char(&buffer, left, '\n');
}

// Parses the list of ranges into the scratch bitmap; 0 or -EINVAL.
int large_bitmap_parse(char* p, size_t* left, u32* scratch, u32 bits) {
  static constexpr char tr_a[] = {'-', ',', '\n'};
  static constexpr char tr_b[] = {',', '\n'};
  proc_skip_char(&p, left, '\n');
  while (*left) {
    bool neg;
    u32 a, b;
    char c = 0;
    if (proc_get_long(&p, left, &a, &neg, tr_a, sizeof(tr_a), &c) || neg || a >= bits) return -EINVAL;
    b = a;
    if (*left) {
      ++p;
      --*left;
    }
    if (c == '-') {
      if (proc_get_long(&p, left, &b, &neg, tr_b, sizeof(tr_b), &c) || neg || b >= bits || a > b) return -EINVAL;
      if (*left) {
        ++p;
        --*left;
      }
    }
    bitmap_set(scratch, static_cast<int>(a), static_cast<int>(b - a + 1));
    proc_skip_char(&p, left, '\n');
  }
  return 0;
}

}  // namespace

int proc_dostring(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return _proc_do_string(static_cast<char*>(table->data), table->maxlen, write, buffer, lenp, ppos);
}

int proc_dointvec(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_conv, nullptr);
}

int proc_dointvec_minmax(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  do_proc_dointvec_minmax_conv_param param = {static_cast<const int*>(table->extra1),
                                              static_cast<const int*>(table->extra2)};
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_dointvec_jiffies(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_doulongvec_minmax(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, TICKS_HZ, 1000);
}

// The variables are the kernel's own unsigned longs, wider than the board's
// in the hosted build: values and bounds pass through 32-bit words, so that
// the element count, the text and the bounds are the board's in both builds.
int proc_doulongvec_kernel_minmax(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  constexpr size_t MAX_WORDS = 4;
  auto* values = static_cast<unsigned long*>(table->data);
  size_t n = static_cast<size_t>(table->maxlen) / sizeof(unsigned long);
  if (n > MAX_WORDS) n = MAX_WORDS;
  u32 words[MAX_WORDS];
  for (size_t i = 0; i < n; ++i) words[i] = static_cast<u32>(values[i]);
  u32 bounds[2];
  ctl_table row = *table;
  row.data = words;
  row.maxlen = static_cast<int>(n * sizeof(u32));
  if (table->extra1) {
    bounds[0] = static_cast<u32>(*static_cast<const unsigned long*>(table->extra1));
    row.extra1 = &bounds[0];
  }
  if (table->extra2) {
    bounds[1] = static_cast<u32>(*static_cast<const unsigned long*>(table->extra2));
    row.extra2 = &bounds[1];
  }
  int ret = proc_doulongvec_minmax(&row, write, buffer, lenp, ppos);
  if (write && !ret)
    for (size_t i = 0; i < n; ++i) values[i] = words[i];
  return ret;
}

int proc_do_large_bitmap(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  u32 bits = static_cast<u32>(table->maxlen);
  if (!table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  u32* bitmap = static_cast<u32*>(table->data);
  size_t left = *lenp;
  if (!write) {
    if (int err = large_bitmap_read(bitmap, bits, buffer, &left)) return err;
  } else {
    write_page page;
    if (int err = page.fetch(buffer, &left)) return err;
    size_t words = static_cast<size_t>(BITS_TO_LONGS(static_cast<int>(bits)));
    auto* scratch = static_cast<u32*>(kzalloc(words * sizeof(u32), GFP_KERNEL));
    if (!scratch) return -ENOMEM;
    int err = large_bitmap_parse(page.text, &left, scratch, bits);
    if (!err) {
      // A write that goes on at a nonzero position adds to what the start set.
      for (size_t w = 0; w < words; ++w) bitmap[w] = *ppos ? bitmap[w] | scratch[w] : scratch[w];
    }
    kfree(scratch);
    if (err) return err;
  }
  *lenp -= left;
  *ppos += static_cast<s64>(*lenp);
  return 0;
}

bool sysctl_is_generic_handler(proc_handler* handler) {
  return handler == proc_dostring || handler == proc_dointvec || handler == proc_dointvec_minmax ||
         handler == proc_dointvec_jiffies || handler == proc_dointvec_userhz_jiffies ||
         handler == proc_dointvec_ms_jiffies || handler == proc_doulongvec_minmax ||
         handler == proc_doulongvec_ms_jiffies_minmax || handler == proc_doulongvec_kernel_minmax;
}

}  // namespace zelvo
