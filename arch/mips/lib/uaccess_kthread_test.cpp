// User-memory accesses of a kernel thread: it has no address space of its
// own, and runs either with the kernel's limit (its default, which lets
// kernel buffers through) or with the user limit (a worker copying on a
// program's behalf). A bad address gives the short count or -EFAULT, with
// nothing copied or written, and the thread goes on.
#include <asm/cpu.h>
#include <asm/except_vector.h>
#include <asm/ktest_processor_state.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/kaddr.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../../kernel/ktest_tasks.h"

namespace zelvo {
namespace {

struct kthread_bad_range {
  const char* what;
  u32 addr;
  u32 len;
  u32 limit;
};

// What one kind of access did with one bad address, checked in the thread
// and reported after it ended.
struct kthread_access_outcome {
  u32 from_left, to_left, clear_left;
  bool dst_zeroed;
  int get, put;
  s32 strncpy;
  u32 strnlen;
};

constexpr u32 kBadRangeLen = 32;

// The exception set-up of start-up: the TLB handlers and the page-fault
// path serve the threads' faults.
struct kthread_exceptions_fixture : ktest::saved_processor_state {
  kthread_exceptions_fixture() {
    ktest::exceptions_up();
  }
  ~kthread_exceptions_fixture() { local_flush_tlb_all(); }
};

kthread_access_outcome try_all_accesses(const kthread_bad_range& c) {
  kthread_access_outcome o{};
  u32 saved = get_fs();
  set_fs(c.limit);
  u8 buf[kBadRangeLen];
  memset(buf, 0xee, sizeof buf);
  o.from_left = copy_from_user(buf, c.addr, c.len);
  o.dst_zeroed = true;
  for (u32 i = 0; i < c.len; ++i) o.dst_zeroed = o.dst_zeroed && buf[i] == 0;
  o.to_left = copy_to_user(c.addr, buf, c.len);
  o.clear_left = clear_user(c.addr, c.len);
  u32 w = 1;
  o.get = get_user(w, c.addr + 8);
  if (w) o.get = 1;  // a failed read must leave zero behind
  o.put = put_user(u32{0x5a5a5a5a}, c.addr + 8);
  char s[kBadRangeLen];
  o.strncpy = strncpy_from_user(s, c.addr, c.len);
  o.strnlen = strnlen_user(c.addr, c.len);
  set_fs(saved);
  return o;
}

// An unmapped user address, a kernel address (refused under the user
// limit; under the kernel's, one in the mapped segment with nothing behind
// it), and ranges that run over the top of the address space.
KTEST(uaccess_kthread, bad_addresses_fault_without_hanging) {
  ktest::tasks_up();
  kthread_exceptions_fixture exceptions;
  // The page after a vmalloc area is its guard: never mapped.
  auto* area = static_cast<u8*>(vmalloc(4096));
  KASSERT(area);
  const u32 guard = static_cast<u32>(reinterpret_cast<uintptr_t>(area)) + 4096;
  static u8 kernel_data[kBadRangeLen];
  const u32 kdata = static_cast<u32>(reinterpret_cast<uintptr_t>(kernel_data));
  const kthread_bad_range cases[] = {
      {"unmapped, kernel limit", 0x00400000u, kBadRangeLen, KERNEL_DS},
      {"unmapped, user limit", 0x00400000u, kBadRangeLen, USER_DS},
      {"mapped segment hole, kernel limit", guard, kBadRangeLen, KERNEL_DS},
      {"kernel data, user limit", kdata, kBadRangeLen, USER_DS},
      {"wrapping, kernel limit", 0xfffffff0u, kBadRangeLen, KERNEL_DS},
      {"wrapping, user limit", 0xfffffff0u, kBadRangeLen, USER_DS},
      {"running into the kernel, user limit", 0x7ffffff0u, kBadRangeLen, USER_DS},
  };
  static kthread_access_outcome seen[sizeof cases / sizeof cases[0]];
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) seen[i] = kthread_access_outcome{};
  memset(kernel_data, 0x77, sizeof kernel_data);
  KASSERT(ktest::run_in_thread([&] {
    for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) seen[i] = try_all_accesses(cases[i]);
  }));
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const kthread_bad_range& c = cases[i];
    const kthread_access_outcome& o = seen[i];
    char what[96];
    snprintf(what, sizeof what, "%s at %#x+%u", c.what, c.addr, c.len);
    bool ok = o.from_left == c.len && o.dst_zeroed && o.to_left == c.len && o.clear_left == c.len &&
              o.get == -EFAULT && o.put == -EFAULT && o.strncpy == -EFAULT && o.strnlen == 0;
    if (!ok) {
      char msg[256];
      snprintf(msg, sizeof msg,
               "%s: copy from %u left (zeroed %d), to %u, clear %u; get %d, put %d, strncpy %d, strnlen %u", what,
               o.from_left, o.dst_zeroed, o.to_left, o.clear_left, o.get, o.put, o.strncpy, o.strnlen);
      ktest::fail(__FILE__, __LINE__, msg);
    }
  }
  // A range from the kernel's own data over the top of the address space:
  // refused as a whole, not cleared up to where it wraps.
  static bool wrap_ok;
  wrap_ok = false;
  KASSERT(ktest::run_in_thread([&] {
    u32 len = 0u - kdata + 16;
    wrap_ok = !access_ok(kdata, len) && clear_user(kdata, len) == len;
  }));
  KEXPECT(wrap_ok);
  // Refused before any access: the kernel's own data is as it was.
  bool untouched = true;
  for (u8 b : kernel_data) untouched = untouched && b == 0x77;
  KEXPECT(untouched);
  vfree(area);
}

// A user access that faults before the kernel's exception set-up has run
// finds no handler at the vector: the board stops and says so, rather than
// retrying the access for ever. The run ends there, so the test runs only
// when named (the build checks the board's message).
KTEST(crash_uaccess, fault_before_the_exception_set_up_is_named) {
  memset(from_kaddr(ebase), 0, 0x400);
  local_flush_tlb_all();
  u8 buf[4];
  copy_from_user(buf, 0x00400000u, sizeof buf);
  KEXPECT(false);  // the board ends the run before this
}

}  // namespace
}  // namespace zelvo
