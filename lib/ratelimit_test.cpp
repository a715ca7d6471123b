// Rate limiting and the memory summary.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/ratelimit.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Runs n events at the given jiffies value; returns how many were allowed.
int run(ratelimit_state* rs, u32 at, int n) {
  jiffies = at;
  int allowed = 0;
  for (int i = 0; i < n; i++) allowed += ___ratelimit(rs, "zt_caller");
  return allowed;
}

KTEST(ratelimit, bursts_per_interval_and_reports_the_missed_once) {
  u32 saved = jiffies;
  u32 t0 = 0xfffff000u;  // the interval wraps past zero
  DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(run(&rs, t0, 12), 10);
  KEXPECT_EQ(run(&rs, t0 + 1000, 1), 0);
  KEXPECT_EQ(run(&rs, t0 + 5000, 1), 0);  // not strictly past the end yet
  KEXPECT(strstr(ktest::log_since(mark), "callbacks suppressed") == nullptr);
  KEXPECT_EQ(run(&rs, t0 + 5001, 1), 1);
  KEXPECT(strstr(ktest::log_since(mark), "zt_caller: 4 callbacks suppressed") != nullptr);
  KEXPECT_EQ(rs.missed, 0);

  // A burst of 0 refuses everything and still reports once per interval.
  DEFINE_RATELIMIT_STATE(none, 200, 0);
  mark = ktest::log_mark();
  KEXPECT_EQ(run(&none, 100, 3), 0);
  KEXPECT_EQ(run(&none, 301, 1), 0);
  KEXPECT(strstr(ktest::log_since(mark), "zt_caller: 3 callbacks suppressed") != nullptr);
  KEXPECT_EQ(none.missed, 1);

  // An interval of 0 allows everything and keeps no state.
  DEFINE_RATELIMIT_STATE(off, 0, 1);
  KEXPECT_EQ(run(&off, 100, 5), 5);
  KEXPECT_EQ(off.printed, 0);

  // A state busy elsewhere suppresses without counting.
  DEFINE_RATELIMIT_STATE(busy, 5000, 10);
  spin_lock(&busy.lock);
  KEXPECT_EQ(run(&busy, 100, 1), 0);
  spin_unlock(&busy.lock);
  KEXPECT_EQ(busy.missed, 0);
  jiffies = saved;
}

// The four totals of the summary just logged.
struct totals {
  unsigned long ram, reserved, shared, nonshared;
};

totals summary() {
  u64 mark = ktest::log_mark();
  show_mem(0);
  const char* log = ktest::log_since(mark);
  totals t = {};
  const char* p = strstr(log, "Mem-Info:");
  KEXPECT(p != nullptr);
  p = strstr(log, "pages RAM");
  while (p && p > log && p[-1] != '\n') --p;
  if (p) sscanf(p, "%lu pages RAM\n%lu pages reserved\n%lu pages shared\n%lu pages non-shared", &t.ram,
                &t.reserved, &t.shared, &t.nonshared);
  return t;
}

KTEST(show_mem, counts_reserved_shared_and_non_shared_frames) {
  // Frames of our own, each with one user to start with.
  page* frames[5];
  page saved[5];
  for (u32 i = 0; i < 5; i++) {
    frames[i] = alloc_page(GFP_KERNEL);
    KASSERT(frames[i]);
    saved[i] = *frames[i];
  }
  totals before = summary();
  KEXPECT(before.ram > 0);

  frames[0]->flags |= 1u << PG_reserved;
  set_page_count(frames[0], 5);  // reserved: its count is not looked at
  set_page_count(frames[1], 3);  // three users: 2 shared
  frames[3]->flags |= (1u << PG_compound) | (1u << PG_reclaim);  // a tail of frame 2
  frames[3]->private_ = reinterpret_cast<unsigned long>(frames[2]);
  set_page_count(frames[3], 7);  // a tail counts with its head
  totals after = summary();
  KEXPECT_EQ(after.ram, before.ram);
  KEXPECT_EQ(after.reserved, before.reserved + 1);
  KEXPECT_EQ(after.shared, before.shared + 2);
  KEXPECT_EQ(after.nonshared, before.nonshared - 2);  // frames 0 and 1 no longer
  for (u32 i = 0; i < 5; i++) {
    *frames[i] = saved[i];
    __free_page(frames[i]);
  }
}

}  // namespace
}  // namespace zelvo
