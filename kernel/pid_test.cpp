// Process identifiers: numbering with wrap and exhaustion, lookups, the
// task links and the life of a record after its last task.
#include <zelvo/ktest.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

// A namespace of level 0 of its own, so that numbering starts afresh.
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

// Restores pid_max at the end of a test that changes it.
struct pid_max_guard {
  s32 saved = pid_max;
  ~pid_max_guard() { pid_max = saved; }
};

struct pid* must_alloc(pid_ns* ns) {
  struct pid* p = alloc_pid(ns);
  KEXPECT(p != nullptr);
  return p;
}

KTEST(pid, numbers_count_up_from_one_and_are_found_in_their_namespace_only) {
  fresh_ns a;
  fresh_ns b;
  struct pid* p1 = must_alloc(&a.ns);
  struct pid* p2 = must_alloc(&a.ns);
  struct pid* q1 = must_alloc(&b.ns);
  KEXPECT_EQ(pid_nr(p1), 1);
  KEXPECT_EQ(pid_nr(p2), 2);
  KEXPECT_EQ(pid_nr(q1), 1);
  KEXPECT(find_pid_ns(1, &a.ns) == p1);
  KEXPECT(find_pid_ns(2, &a.ns) == p2);
  KEXPECT(find_pid_ns(1, &b.ns) == q1);
  KEXPECT(find_pid_ns(2, &b.ns) == nullptr);
  // Number 0 is the idle task's static record, never hashed.
  KEXPECT(find_pid_ns(0, &init_pid_ns) == nullptr);
  KEXPECT_EQ(pid_nr_ns(&init_struct_pid, &init_pid_ns), 0);
  free_pid(p1);
  free_pid(p2);
  free_pid(q1);
  KEXPECT(find_pid_ns(1, &a.ns) == nullptr);
}

KTEST(pid, numbering_wraps_to_the_end_of_the_reserved_range) {
  pid_max_guard guard;
  fresh_ns a;
  struct cases {
    s32 pid_max;
    s32 last;
    s32 expected;
  } table[] = {
      {PID_MAX_DEFAULT, PID_MAX_DEFAULT - 1, RESERVED_PIDS},  // the last number was pid_max - 1
      {1000, 5000, RESERVED_PIDS},                            // pid_max lowered below the last number
      {1000, 998, 999},
      {1000, 299, 300},
  };
  for (const auto& c : table) {
    pid_max = c.pid_max;
    a.ns.last_pid = c.last;
    struct pid* p = must_alloc(&a.ns);
    KEXPECT_EQ(pid_nr(p), c.expected);
    free_pid(p);
  }
  // With 300 taken, the wrap hands out the lowest free number above it.
  pid_max = 1000;
  a.ns.last_pid = 299;
  struct pid* p300 = must_alloc(&a.ns);
  a.ns.last_pid = 999;
  struct pid* next = must_alloc(&a.ns);
  KEXPECT_EQ(pid_nr(next), 301);
  free_pid(p300);
  free_pid(next);
}

KTEST(pid, allocation_fails_when_every_number_above_the_reserved_range_is_taken) {
  pid_max_guard guard;
  fresh_ns a;
  pid_max = 310;
  a.ns.last_pid = 309;
  struct pid* taken[10];
  for (auto& p : taken) p = must_alloc(&a.ns);
  KEXPECT_EQ(pid_nr(taken[0]), 300);
  KEXPECT_EQ(pid_nr(taken[9]), 309);
  KEXPECT(alloc_pid(&a.ns) == nullptr);
  // A freed number is found again by the next pass.
  free_pid(taken[4]);
  taken[4] = alloc_pid(&a.ns);
  KASSERT(taken[4] != nullptr);
  KEXPECT_EQ(pid_nr(taken[4]), 304);
  for (auto* p : taken) free_pid(p);
}

KTEST(pid, a_closed_namespace_allocates_nothing_while_its_records_keep_working) {
  fresh_ns a;
  struct pid* p = must_alloc(&a.ns);
  disable_pid_allocation(&a.ns);
  KEXPECT(alloc_pid(&a.ns) == nullptr);
  KEXPECT(find_pid_ns(1, &a.ns) == p);
  // The failed allocation gave its number back.
  KEXPECT_EQ(next_pidmap(&a.ns, 1), -1);
  free_pid(p);
}

KTEST(pid, next_pidmap_and_find_ge_pid_walk_the_numbers_in_use) {
  fresh_ns a;
  struct pid* p[3];
  for (auto& x : p) x = must_alloc(&a.ns);
  free_pid(p[1]);  // leaves 1 and 3
  KEXPECT_EQ(next_pidmap(&a.ns, 1), 3);
  KEXPECT_EQ(next_pidmap(&a.ns, 3), -1);
  KEXPECT_EQ(next_pidmap(&a.ns, PAGE_BITS), -1);
  KEXPECT(find_ge_pid(2, &a.ns) == p[2]);
  KEXPECT(find_ge_pid(1, &a.ns) == p[0]);
  KEXPECT(find_ge_pid(4, &a.ns) == nullptr);
  free_pid(p[0]);
  free_pid(p[2]);
}

KTEST(pid, pid_nr_ns_is_zero_for_no_record_and_for_a_deeper_namespace) {
  fresh_ns a;
  pid_ns child{};
  child.level = 1;
  child.parent = &a.ns;
  struct pid* p = must_alloc(&a.ns);
  KEXPECT_EQ(pid_nr_ns(nullptr, &a.ns), 0);
  KEXPECT_EQ(pid_nr_ns(p, &child), 0);
  KEXPECT_EQ(pid_nr_ns(p, &a.ns), 1);
  // A namespace of the same level that is not the record's own.
  fresh_ns b;
  KEXPECT_EQ(pid_nr_ns(p, &b.ns), 0);
  free_pid(p);
}

KTEST(pid, a_record_outlives_its_last_task_for_holders_of_references) {
  fresh_ns a;
  ktest::test_task t;
  struct pid* p = must_alloc(&a.ns);
  for (int type = 0; type < PIDTYPE_MAX; ++type) attach_pid(t.get(), static_cast<pid_type>(type), p);
  KEXPECT(pid_task(p, PIDTYPE_PID) == t.get());
  KEXPECT(task_active_pid_ns(t.get()) == &a.ns);
  KEXPECT_EQ(__task_pid_nr_ns(t.get(), PIDTYPE_SID, &a.ns), 1);

  struct pid* held = get_task_pid(t.get(), PIDTYPE_PID);
  KEXPECT(held == p);
  detach_pid(t.get(), PIDTYPE_PID);
  // Still used as process group and session: hashed and found.
  KEXPECT(find_pid_ns(1, &a.ns) == p);
  KEXPECT(pid_task(p, PIDTYPE_PID) == nullptr);
  KEXPECT(pid_task(p, PIDTYPE_PGID) == t.get());
  // A released task reports no numbers.
  KEXPECT_EQ(__task_pid_nr_ns(t.get(), PIDTYPE_PGID, &a.ns), 0);
  detach_pid(t.get(), PIDTYPE_PGID);
  detach_pid(t.get(), PIDTYPE_SID);
  // The last task gone: the number is free at once and handed out again...
  KEXPECT(find_pid_ns(1, &a.ns) == nullptr);
  a.ns.last_pid = 0;
  struct pid* reused = must_alloc(&a.ns);
  KEXPECT_EQ(pid_nr(reused), 1);
  // ...while the holder still sees its old number and no task.
  KEXPECT_EQ(pid_nr_ns(held, &a.ns), 1);
  KEXPECT(pid_task(held, PIDTYPE_PGID) == nullptr);
  put_pid(held);
  free_pid(reused);
}

KTEST(pid, change_and_transfer_move_links_between_records_and_tasks) {
  fresh_ns a;
  ktest::test_task leader;
  ktest::test_task thread;
  struct pid* g1 = must_alloc(&a.ns);
  struct pid* g2 = must_alloc(&a.ns);
  attach_pid(leader.get(), PIDTYPE_PGID, g1);
  change_pid(leader.get(), PIDTYPE_PGID, g2);
  KEXPECT(pid_task(g2, PIDTYPE_PGID) == leader.get());
  // g1 lost its only task and left the hash.
  KEXPECT(find_pid_ns(pid_nr(g1), &a.ns) == nullptr);

  // A thread takes over the leader's place in the list.
  transfer_pid(leader.get(), thread.get(), PIDTYPE_PGID);
  KEXPECT(pid_task(g2, PIDTYPE_PGID) == thread.get());
  KEXPECT(thread->pids[PIDTYPE_PGID].pid == g2);
  KEXPECT(hlist_unhashed(&leader->pids[PIDTYPE_PGID].node));
  detach_pid(thread.get(), PIDTYPE_PGID);
  KEXPECT(find_pid_ns(pid_nr(g2), &a.ns) == nullptr);
}

KTEST(pid, group_numbers_come_from_the_group_leader) {
  fresh_ns a;
  ktest::test_task leader;
  ktest::test_task thread;
  thread->group_leader = leader.get();
  struct pid* lp = must_alloc(&a.ns);
  struct pid* tp = must_alloc(&a.ns);
  struct pid* sid = must_alloc(&a.ns);
  attach_pid(leader.get(), PIDTYPE_PID, lp);
  attach_pid(leader.get(), PIDTYPE_SID, sid);
  attach_pid(thread.get(), PIDTYPE_PID, tp);
  KEXPECT_EQ(__task_pid_nr_ns(thread.get(), PIDTYPE_PID, &a.ns), 2);
  KEXPECT_EQ(__task_pid_nr_ns(thread.get(), PIDTYPE_SID, &a.ns), 3);
  KEXPECT_EQ(task_tgid_nr_ns(thread.get(), &a.ns), 1);
  struct pid* s = get_task_pid(thread.get(), PIDTYPE_SID);
  KEXPECT(s == sid);
  put_pid(s);
  // Lookups in the current task's namespace.
  KEXPECT(find_task_by_vpid(2) == thread.get());
  KEXPECT(find_vpid(1) == lp);
  detach_pid(thread.get(), PIDTYPE_PID);
  detach_pid(leader.get(), PIDTYPE_SID);
  detach_pid(leader.get(), PIDTYPE_PID);
}

}  // namespace
}  // namespace zelvo
