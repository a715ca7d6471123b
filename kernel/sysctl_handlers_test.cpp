// The value handlers' text syntax: numbers, vectors, bounds, the tick
// conversions, strings, bitmaps and the administrator-only rows.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/user_namespace.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

// Kernel buffers stand in for user memory.
struct kernel_buffers {
  u32 saved = get_fs();
  kernel_buffers() { set_fs(KERNEL_DS); }
  ~kernel_buffers() { set_fs(saved); }
};

struct io_result {
  int err;
  size_t len;  // bytes consumed or produced
  s64 pos;
};

io_result write_text(ctl_table& row, const char* text, s64 pos = 0) {
  kernel_buffers kb;
  char buf[64];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  int err = row.proc_handler(&row, 1, __user_copy_kaddr(buf), &len, &pos);
  return {err, len, pos};
}

// Reads into out (NUL-terminated) with a user length of size.
io_result read_text(ctl_table& row, char* out, size_t size, s64 pos = 0) {
  kernel_buffers kb;
  char buf[64];
  memset(buf, 0, sizeof(buf));
  size_t len = size;
  int err = row.proc_handler(&row, 0, __user_copy_kaddr(buf), &len, &pos);
  memcpy(out, buf, len);
  out[len] = 0;
  return {err, len, pos};
}

ctl_table int_row(int* data, int count, proc_handler* handler, int* min = nullptr, int* max = nullptr) {
  return {"v", data, count * static_cast<int>(sizeof(int)), 0644, nullptr, handler, nullptr, min, max};
}

KTEST(sysctl_handlers, integer_vector_writes_parse_numbers_and_report_what_they_consumed) {
  struct {
    const char* text;
    int count;
    int err;
    size_t consumed;
    int v0, v1;
  } const cases[] = {
      {"0x10", 1, 0, 4, 16, -1},
      {"010", 1, 0, 3, 8, -1},
      {"-5\n", 1, 0, 3, -5, -1},
      {"12abc", 1, -EINVAL, 5, -1, -1},
      {"12 abc", 1, 0, 3, 12, -1},
      {"1 2 3", 2, 0, 4, 1, 2},
      {" 7\t8 \n", 2, 0, 6, 7, 8},
      {"  \n", 1, -EINVAL, 3, -1, -1},
      {"-", 1, -EINVAL, 1, -1, -1},
      {"000000000000000000001", 1, -EINVAL, 21, -1, -1},
      {"4294967297", 1, 0, 10, 1, -1},  // unsigned long is 32 bits wide
  };
  for (const auto& c : cases) {
    int v[2] = {-1, -1};
    ctl_table row = int_row(v, c.count, proc_dointvec);
    io_result r = write_text(row, c.text);
    KEXPECT_EQ(r.err, c.err);
    if (!c.err) KEXPECT_EQ(r.len, c.consumed);
    if (!c.err) KEXPECT_EQ(r.pos, static_cast<s64>(c.consumed));
    KEXPECT_EQ(v[0], c.v0);
    KEXPECT_EQ(v[1], c.v1);
  }
}

KTEST(sysctl_handlers, integer_vector_reads_tab_separated_text_once) {
  int v[4] = {7, -4, 1, 2147483647};
  ctl_table row = int_row(v, 4, proc_dointvec);
  char out[64];
  io_result r = read_text(row, out, 64);
  KEXPECT_EQ(r.err, 0);
  KEXPECT_STREQ(out, "7\t-4\t1\t2147483647\n");
  KEXPECT_EQ(r.pos, 18);
  KEXPECT_EQ(read_text(row, out, 64, r.pos).len, 0u);  // the second read is the end of file
  r = read_text(row, out, 4);  // cut silently at the user's length
  KEXPECT_EQ(r.err, 0);
  KEXPECT_STREQ(out, "7\t-4");
  ctl_table empty = int_row(nullptr, 1, proc_dointvec);
  KEXPECT_EQ(read_text(empty, out, 64).len, 0u);
}

KTEST(sysctl_handlers, bounds_refuse_a_value_and_keep_the_elements_before_it) {
  int lo = 1, hi = 10;
  int v[2] = {3, 3};
  ctl_table row = int_row(v, 2, proc_dointvec_minmax, &lo, &hi);
  KEXPECT_EQ(write_text(row, "0").err, -EINVAL);
  KEXPECT_EQ(write_text(row, "11").err, -EINVAL);
  KEXPECT_EQ(v[0], 3);
  KEXPECT_EQ(write_text(row, "5 11").err, -EINVAL);
  KEXPECT_EQ(v[0], 5);
  KEXPECT_EQ(v[1], 3);
  KEXPECT_EQ(write_text(row, "1 10").err, 0);
  KEXPECT_EQ(v[1], 10);
  // A row bounded 1 to 1 can be set but not cleared.
  int one = 1, flag = 0;
  ctl_table latch = int_row(&flag, 1, proc_dointvec_minmax, &one, &one);
  KEXPECT_EQ(write_text(latch, "1").err, 0);
  KEXPECT_EQ(write_text(latch, "0").err, -EINVAL);
  KEXPECT_EQ(flag, 1);
}

KTEST(sysctl_handlers, tick_conversions_show_seconds_user_ticks_and_milliseconds) {
  struct {
    proc_handler* handler;
    const char* text;
    int err;
    int stored;
    const char* shown;
  } const cases[] = {
      {proc_dointvec_jiffies, "2147483", 0, 2147483000, "2147483\n"},
      {proc_dointvec_jiffies, "2147484", -EINVAL, 0, "0\n"},
      {proc_dointvec_jiffies, "-2", 0, -2000, "-2\n"},
      {proc_dointvec_userhz_jiffies, "150", 0, 1500, "150\n"},
      {proc_dointvec_userhz_jiffies, "214748301", -EINVAL, 0, "0\n"},
      {proc_dointvec_ms_jiffies, "250", 0, 250, "250\n"},
  };
  for (const auto& c : cases) {
    int v = 0;
    ctl_table row = int_row(&v, 1, c.handler);
    KEXPECT_EQ(write_text(row, c.text).err, c.err);
    KEXPECT_EQ(v, c.stored);
    char out[32];
    read_text(row, out, 32);
    KEXPECT_STREQ(out, c.shown);
  }
  int ticks = 5999;  // reads round toward zero
  ctl_table row = int_row(&ticks, 1, proc_dointvec_jiffies);
  char out[32];
  read_text(row, out, 32);
  KEXPECT_STREQ(out, "5\n");
}

KTEST(sysctl_handlers, unsigned_long_vectors_skip_negative_and_out_of_bound_values) {
  u32 lo = 10, hi = 100;
  u32 v[2] = {50, 60};
  ctl_table row = {"v", v, sizeof(v), 0644, nullptr, proc_doulongvec_minmax, nullptr, &lo, &hi};
  KEXPECT_EQ(write_text(row, "-5").err, 0);
  KEXPECT_EQ(v[0], 50u);
  io_result r = write_text(row, "5 20");
  KEXPECT_EQ(r.err, 0);
  KEXPECT_EQ(r.len, 4u);
  KEXPECT_EQ(v[0], 50u);
  KEXPECT_EQ(v[1], 20u);
  KEXPECT_EQ(write_text(row, "x").err, -EINVAL);
  char out[32];
  read_text(row, out, 32);
  KEXPECT_STREQ(out, "50\t20\n");
  u32 big = 4000000000u;  // the identity at 1000 ticks per second, even for large values
  ctl_table ms = {"v", &big, sizeof(big), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax, nullptr, nullptr, nullptr};
  read_text(ms, out, 32);
  KEXPECT_STREQ(out, "4000000000\n");
}

KTEST(sysctl_handlers, strings_take_the_first_line_and_read_back_with_a_newline) {
  char s[8] = "old";
  ctl_table row = {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
  io_result r = write_text(row, "hi\nthere", 5);
  KEXPECT_EQ(r.err, 0);
  KEXPECT_EQ(r.len, 8u);
  KEXPECT_EQ(r.pos, 13);
  KEXPECT_STREQ(s, "hi");
  KEXPECT_EQ(write_text(row, "abcdefghij").err, 0);
  KEXPECT_STREQ(s, "abcdefg");  // cut to maxlen - 1
  char out[32];
  r = read_text(row, out, 32);
  KEXPECT_STREQ(out, "abcdefg\n");
  KEXPECT_EQ(r.pos, 8);
  r = read_text(row, out, 32, 7);
  KEXPECT_STREQ(out, "\n");
  KEXPECT_EQ(read_text(row, out, 32, 8).len, 0u);
  r = read_text(row, out, 3, 2);
  KEXPECT_STREQ(out, "cde");
}

KTEST(sysctl_handlers, bitmaps_read_and_write_lists_of_ranges) {
  u32 bits[2] = {0xffffffffu, 0};
  ctl_table row = {"b", bits, 40, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr};
  io_result r = write_text(row, "1-3,7");
  KEXPECT_EQ(r.err, 0);
  KEXPECT_EQ(r.len, 5u);
  KEXPECT_EQ(bits[0], 0x8eu);
  char out[32];
  read_text(row, out, 32);
  KEXPECT_STREQ(out, "1-3,7\n");
  KEXPECT_EQ(write_text(row, "\n39\n", 5).err, 0);  // a continuation adds to the bitmap
  KEXPECT_EQ(bits[1], 0x80u);
  KEXPECT_EQ(bits[0], 0x8eu);
  const char* const bad_lists[] = {"3-1", "40", "1-40", "-1", "2;", "1-"};
  for (const char* bad : bad_lists) {
    KEXPECT_EQ(write_text(row, bad).err, -EINVAL);
    KEXPECT_EQ(bits[0], 0x8eu);
  }
  KEXPECT_EQ(write_text(row, "\n").err, 0);
  KEXPECT_EQ(bits[0] | bits[1], 0u);
  read_text(row, out, 32);
  KEXPECT_STREQ(out, "\n");
}

KTEST(sysctl_handlers, administrator_rows_refuse_writes_without_the_capability) {
  ktest::test_task t;
  int zero = 0, two = 2, v = 1;
  ctl_table row = int_row(&v, 1, proc_dointvec_minmax_sysadmin, &zero, &two);
  ctl_table taint = {"tainted", nullptr, sizeof(u32), 0644, nullptr, proc_taint, nullptr, nullptr, nullptr};
  KEXPECT_EQ(write_text(row, "2").err, 0);
  KEXPECT_EQ(write_text(row, "3").err, -EINVAL);
  KEXPECT_EQ(write_text(taint, "320").err, 0);  // bits 6 and 8
  KEXPECT(test_taint(TAINT_USER) && test_taint(TAINT_OVERRIDDEN_ACPI_TABLE));
  KEXPECT_EQ(write_text(taint, "0").err, 0);  // bits are never removed
  KEXPECT(test_taint(TAINT_USER));
  char out[32];
  read_text(taint, out, 32);
  KEXPECT(out[0] != '0');
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_ADMIN); });
  KEXPECT_EQ(write_text(row, "1").err, -EPERM);
  KEXPECT_EQ(write_text(taint, "1").err, -EPERM);
  KEXPECT_EQ(v, 2);
  KEXPECT_EQ(read_text(row, out, 32).err, 0);
  KEXPECT_STREQ(out, "2\n");
}

KTEST(sysctl_handlers, a_fault_on_the_user_buffer_fails_the_transfer_and_keeps_the_value) {
  int v = 5;
  char s[8] = "abc";
  u32 u = 7, bits = 1;
  ctl_table rows[] = {
      int_row(&v, 1, proc_dointvec),
      {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
      {"u", &u, sizeof(u), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
      {"b", &bits, 32, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
  };
  u32 saved = get_fs();
  set_fs(USER_DS);
  const u32 kernel_address = 0x80001000u;  // beyond the user limit
  for (ctl_table& row : rows) {
    for (int write = 0; write < 2; ++write) {
      size_t len = 4;
      s64 pos = 0;
      KEXPECT_EQ(row.proc_handler(&row, write, kernel_address, &len, &pos), -EFAULT);
      KEXPECT_EQ(pos, 0);
    }
  }
  set_fs(saved);
  KEXPECT(v == 5 && u == 7 && bits == 1);
  KEXPECT_STREQ(s, "abc");
}

// A namespace of level 0 of its own, so that numbers start afresh.
struct fresh_ns {
  pid_ns ns{};
  fresh_ns() {
    ktest::process_caches_up();
    kref_init(&ns.kref);
    atomic_set(&ns.pidmap[0].nr_free, static_cast<int>(PAGE_BITS));
    ns.nr_hashed = PIDNS_HASH_ADDING;
    ns.pid_cachep = init_pid_ns.pid_cachep;
    ns.user_ns = &init_user_ns;
  }
  ~fresh_ns() {
    rcu_barrier();
    kfree(ns.pidmap[0].page);
  }
};

KTEST(sysctl_handlers, the_ctrl_alt_del_process_is_shown_and_replaced_by_number) {
  fresh_ns a;
  ktest::test_task t;
  struct pid* own = alloc_pid(&a.ns);
  struct pid* target = alloc_pid(&a.ns);
  KASSERT(own && target);
  attach_pid(t.get(), PIDTYPE_PID, own);
  struct pid* cad = get_pid(own);
  ctl_table row = {"cad_pid", &cad, sizeof(int), 0600, nullptr, proc_do_cad_pid, nullptr, nullptr, nullptr};
  char out[16];
  read_text(row, out, 16);
  KEXPECT_STREQ(out, "1\n");
  KEXPECT_EQ(write_text(row, "2").err, 0);
  KEXPECT(cad == target);
  KEXPECT_EQ(atomic_read(&target->count), 2);
  KEXPECT_EQ(atomic_read(&own->count), 1);  // the old reference was dropped
  KEXPECT_EQ(write_text(row, "3").err, -ESRCH);
  KEXPECT_EQ(write_text(row, "x").err, -EINVAL);
  KEXPECT(cad == target);
  put_pid(cad);
  free_pid(target);
  detach_pid(t.get(), PIDTYPE_PID);
}

}  // namespace
}  // namespace zelvo
