// The sequential-file engine: partial reads, buffer growth, seeks and
// re-traversal, skipped records, and the output helpers' overflow rules.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// A producer of records of a fixed length, each filled with its own letter
// ('a' for record 0, ...), counting the calls of show.
struct fixed_records {
  int nr;
  int len;
  int shows;
  int skip_all;
};
fixed_records* records_of(seq_file* m) { return static_cast<fixed_records*>(m->priv); }

void* rec_start(seq_file* m, s64* pos) { return *pos < records_of(m)->nr ? reinterpret_cast<void*>(static_cast<uintptr_t>(*pos + 1)) : nullptr; }
void* rec_next(seq_file* m, void*, s64* pos) {
  ++*pos;
  return rec_start(m, pos);
}
void rec_stop(seq_file*, void*) {}
int rec_show(seq_file* m, void* v) {
  fixed_records* r = records_of(m);
  ++r->shows;
  char c = static_cast<char>('a' + reinterpret_cast<uintptr_t>(v) - 1);
  for (int i = 0; i < r->len; ++i) seq_putc(m, c);
  return r->skip_all;
}
const seq_operations rec_ops = {.start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show};

// An open file of the producer, read into a kernel buffer (on the heap: it
// is as large as a whole kernel stack of the board).
struct open_records {
  static constexpr size_t OUT_SIZE = 8192;
  file f = {};
  fixed_records r;
  char* out = static_cast<char*>(kmalloc(OUT_SIZE, GFP_KERNEL));
  open_records(int nr, int len, int skip_all = 0) : r{nr, len, 0, skip_all} {
    f.f_mode = FM_READ | FM_PWRITE;
    KASSERT(out != nullptr);
    KASSERT(seq_open(&f, &rec_ops) == 0);
    static_cast<seq_file*>(f.private_data)->priv = &r;
  }
  ~open_records() {
    seq_release(nullptr, &f);
    kfree(out);
  }
  open_records(const open_records&) = delete;
  open_records& operator=(const open_records&) = delete;
  seq_file* m() { return static_cast<seq_file*>(f.private_data); }
  ssize_t read(size_t n) {
    memset(out, 0, OUT_SIZE);
    return seq_read(&f, __user_copy_kaddr(out), n, &f.f_pos);
  }
};

KTEST(seq_file, short_reads_carry_a_record_over_and_seeks_retraverse) {
  open_records o(3, 30);
  KEXPECT_EQ(o.f.f_mode & FM_PWRITE, 0u);
  for (int i = 0; i < 3; ++i) {
    KEXPECT_EQ(o.read(10), 10);
    KEXPECT_EQ(o.out[0], 'a');
  }
  KEXPECT_EQ(o.read(10), 10);
  KEXPECT_EQ(o.out[0], 'b');
  KEXPECT_EQ(o.f.f_pos, 40);

  KEXPECT_EQ(seq_lseek(&o.f, 50, 0), 50);
  KEXPECT_EQ(o.read(100), 40);  // 10 of record b, then all of c
  KEXPECT(o.out[9] == 'b' && o.out[10] == 'c' && o.out[39] == 'c');
  KEXPECT_EQ(o.read(100), 0);

  int shows = o.r.shows;
  KEXPECT_EQ(seq_lseek(&o.f, 0, 1), 90);  // the read position: no traversal
  KEXPECT_EQ(o.r.shows, shows);
  KEXPECT_EQ(seq_lseek(&o.f, 0, 2), -EINVAL);
  KEXPECT_EQ(seq_lseek(&o.f, -1, 0), -EINVAL);
  KEXPECT_EQ(seq_lseek(&o.f, 0, 0), 0);
  KEXPECT(o.m()->index == 0 && o.m()->count == 0 && o.m()->from == 0);
  KEXPECT_EQ(o.read(30), 30);
  KEXPECT_EQ(o.out[29], 'a');
}

KTEST(seq_file, a_record_larger_than_the_buffer_doubles_it_once) {
  open_records o(1, 5000);
  KEXPECT_EQ(o.read(100), 100);
  KEXPECT_EQ(o.m()->size, 8192u);
  int shows = o.r.shows;
  KEXPECT_EQ(o.read(8000), 4900);  // the rest, from the same buffer
  KEXPECT_EQ(o.r.shows, shows);
  KEXPECT_EQ(o.read(100), 0);
}

KTEST(seq_file, skipped_records_make_an_empty_file) {
  open_records o(5, 10, 1);
  KEXPECT_EQ(o.read(100), 0);
  KEXPECT_EQ(o.r.shows, 5);
}

int show_once(seq_file* m, void* v) {
  KEXPECT(v == SEQ_START_TOKEN);
  ++*static_cast<int*>(m->priv);
  return seq_puts(m, "one record\n");
}

KTEST(seq_file, single_open_shows_once_per_production) {
  file f = {};
  int calls = 0;
  KASSERT(single_open(&f, show_once, &calls) == 0);
  char out[32] = {};
  KEXPECT_EQ(seq_read(&f, __user_copy_kaddr(out), sizeof(out), &f.f_pos), 11);
  KEXPECT_STREQ(out, "one record\n");
  KEXPECT_EQ(seq_read(&f, __user_copy_kaddr(out), sizeof(out), &f.f_pos), 0);
  KEXPECT_EQ(calls, 1);
  KEXPECT_EQ(single_release(nullptr, &f), 0);
}

KTEST(seq_file, output_helpers_mark_overflow_by_filling_the_buffer) {
  char buf[8];
  seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  auto reset = [&](u32 count) {
    m.count = count;
    memset(buf, 0, sizeof(buf));
  };

  reset(4);
  KEXPECT_EQ(seq_puts(&m, "abcd"), -1);  // needs one spare byte
  KEXPECT(seq_has_overflowed(&m));
  reset(4);
  KEXPECT_EQ(seq_puts(&m, "abc"), 0);
  KEXPECT_EQ(m.count, 7u);
  KEXPECT_EQ(seq_putc(&m, 'z'), 0);  // fits, but the record now overflowed
  KEXPECT(seq_has_overflowed(&m));
  KEXPECT_EQ(seq_putc(&m, 'y'), -1);
  KEXPECT_EQ(m.count, 8u);

  reset(0);
  KEXPECT_EQ(seq_escape(&m, "a b", " \t\n\\"), 0);
  KEXPECT_EQ(m.count, 6u);
  KEXPECT(memcmp(buf, "a\\040b", 6) == 0);
  reset(5);
  KEXPECT_EQ(seq_escape(&m, " ", " "), -1);
  KEXPECT(seq_has_overflowed(&m));

  reset(0);
  KEXPECT_EQ(seq_put_decimal_ll(&m, ' ', -5), 0);
  KEXPECT_EQ(seq_put_decimal_ll(&m, 0, 7), 0);
  KEXPECT_EQ(m.count, 4u);
  KEXPECT(memcmp(buf, " -57", 4) == 0);
  KEXPECT_EQ(seq_put_decimal_ull(&m, ' ', 12345), -1);
  KEXPECT(seq_has_overflowed(&m));
  reset(6);
  KEXPECT_EQ(seq_printf(&m, "%d", 1), 0);
  KEXPECT_EQ(seq_printf(&m, "%d", 2), -1);
}

KTEST(seq_file, mangle_path_escapes_in_place_until_it_overtakes_the_source) {
  char buf[32] = "....a b";
  char* end = mangle_path(buf, buf + 4, " ");
  KASSERT(end != nullptr);
  *end = 0;
  KEXPECT_STREQ(buf, "a\\040b");
  char tight[] = "a b";
  KEXPECT(mangle_path(tight, tight, " ") == nullptr);
}

}  // namespace
}  // namespace zelvo
