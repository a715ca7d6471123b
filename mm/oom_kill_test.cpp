// The out-of-memory killer: scores, verdicts, the choice and the kill, the
// child sacrificed for its parent, and the cases where nothing is killed.
#include "../kernel/ktest_tasks.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/oom.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {
namespace {

using ktest::driver_wait;

// As ktest::run_in_thread, but a jiffy passes each time the test gets the
// processor back, so that the killer's one-tick wait for its victim ends.
template <typename Body>
bool run_in_thread(Body body) {
  return ktest::run_in_thread(body, 1000000, ktest::tick_once);
}

// A process standing in for a user program: a kernel thread that gives up
// its kernel-thread flag and takes an address-space record holding `rss`
// anonymous pages, then waits killably until it is killed or released.
struct target {
  target(const char* n, unsigned long pages, s16 score_adj = 0, bool is_root = false)
      : name(n), rss(pages), adj(score_adj), root(is_root) {
    // The scheduler loads a task's address space: the kernel's page tables
    // stand in, and the record is never the last reference's to free.
    record.pgd = init_mm.pgd;
    atomic_set(&record.mm_count, 1);
  }
  const char* name;
  unsigned long rss;
  s16 adj;
  bool root;
  target* shares_with = nullptr;  // use that target's record instead of its own
  target* child = nullptr;        // started by this one first
  void (*on_kill)() = nullptr;    // what its exit would give back
  mm_struct record{};
  task_struct* task = nullptr;
  bool ready = false, killed = false, release = false, done = false;
};

bool target_may_go(target* t) {
  return __atomic_load_n(&t->release, __ATOMIC_ACQUIRE) || fatal_signal_pending(get_current());
}

int run_target(void* arg) {
  auto* t = static_cast<target*>(arg);
  task_struct* cur = get_current();
  if (t->child) kernel_thread(run_target, t->child, CLONE_FS | CLONE_FILES | SIGCHLD);
  strlcpy(cur->comm, t->name, sizeof cur->comm);
  if (!t->root) {
    cred* nw = prepare_creds();
    cap_lower(nw->cap_effective, CAP_SYS_ADMIN);
    commit_creds(nw);
  }
  mm_struct* mm = t->shares_with ? &t->shares_with->record : &t->record;
  if (!t->shares_with) atomic_set(&mm->rss_stat[MM_ANONPAGES], static_cast<int>(t->rss));
  cur->signal->oom_score_adj = t->adj;
  cur->mm = mm;
  cur->flags &= ~TASK_F_KTHREAD;
  t->task = cur;
  __atomic_store_n(&t->ready, true, __ATOMIC_RELEASE);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, cur);
  while (!target_may_go(t)) {
    prepare_to_wait(ktest::poll_queue(), &wait, TASK_KILLABLE);
    if (!target_may_go(t)) schedule();
    finish_wait(ktest::poll_queue(), &wait);
  }
  t->killed = fatal_signal_pending(cur);
  if (t->killed && t->on_kill) t->on_kill();
  // A victim holds its memory until the test lets it go, then becomes a
  // kernel thread again for its exit.
  driver_wait([t] { return __atomic_load_n(&t->release, __ATOMIC_ACQUIRE); });
  cur->mm = nullptr;
  cur->flags |= TASK_F_KTHREAD;
  clear_ti_thread_flag(task_thread_info(cur), TIF_MEMDIE);
  __atomic_store_n(&t->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

// Starts the targets (children are started by their parents) and waits
// until all hold their memory.
bool start(target* const* ts, int n) {
  for (int i = 0; i < n; ++i) {
    bool is_child = false;
    for (int j = 0; j < n; ++j) is_child |= ts[j]->child == ts[i];
    if (!is_child && kernel_thread(run_target, ts[i], CLONE_FS | CLONE_FILES | SIGCHLD) <= 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (!driver_wait([t = ts[i]] { return __atomic_load_n(&t->ready, __ATOMIC_ACQUIRE); })) return false;
  return true;
}

void finish(target* const* ts, int n) {
  for (int i = 0; i < n; ++i) __atomic_store_n(&ts[i]->release, true, __ATOMIC_RELEASE);
  for (int i = 0; i < n; ++i) driver_wait([t = ts[i]] { return __atomic_load_n(&t->done, __ATOMIC_ACQUIRE); });
}

bool memdie(const target& t) { return test_tsk_thread_flag(t.task, TIF_MEMDIE); }

void oom_up() {
  ktest::tasks_up();
  if (!sigqueue_cachep) signals_init();
  // The killer gives its victim a tick to exit.
  if (!boot_tvec_bases.tv1[0].next) init_timers();
}

bool logged(u64 mark, const char* text) { return strstr(ktest::log_since(mark), text) != nullptr; }

void unreclaimable_zones_for_test(bool given_up) {
  for (zone& z : contig_page_data.node_zones) z.all_unreclaimable = given_up;
}

void kill_for(gfp_t gfp) { out_of_memory(node_zonelist(0, gfp), gfp, 0, nullptr, false); }

KTEST(oom, scores_follow_memory_adjustment_and_privilege) {
  oom_up();
  auto body = [] {
    static target user{"user", 1000}, root{"root", 1000, 0, true};
    target* ts[] = {&user, &root};
    KASSERT(start(ts, 2));
    unsigned long total = 10000;  // 10 pages per point of adjustment
    struct {
      s16 adj;
      unsigned long user_points;
      unsigned long root_points;
    } cases[] = {
        {0, 1000, 700},  // root's 3% bonus
        {500, 6000, 5700},
        {-150, 1, 1},  // an eligible task never scores 0
        {OOM_SCORE_ADJ_MIN, 0, 0},  // immune
    };
    for (auto& c : cases) {
      user.task->signal->oom_score_adj = root.task->signal->oom_score_adj = c.adj;
      KEXPECT_EQ(oom_badness(user.task, nullptr, nullptr, total), c.user_points);
      KEXPECT_EQ(oom_badness(root.task, nullptr, nullptr, total), c.root_points);
    }
    KEXPECT_EQ(oom_badness(get_current(), nullptr, nullptr, total), 0ul);  // a kernel thread
    finish(ts, 2);
  };
  KASSERT(run_in_thread(body));
}

KTEST(oom, scan_verdicts) {
  oom_up();
  auto body = [] {
    static target t{"verdicts", 10};
    target* ts[] = {&t};
    KASSERT(start(ts, 1));
    task_struct* p = t.task;
    struct {
      u32 flags;       // added to the task's
      bool memdie;
      u32 oom_flags;
      bool no_mm;
      bool force;
      oom_scan_t verdict;
    } cases[] = {
        {0, false, 0, false, false, OOM_SCAN_OK},
        {TASK_F_EXITING, false, 0, false, false, OOM_SCAN_ABORT},  // already freeing
        {TASK_F_EXITING, false, 0, false, true, OOM_SCAN_OK},
        {0, true, 0, false, false, OOM_SCAN_ABORT},  // a victim still dying
        {0, true, 0, false, true, OOM_SCAN_OK},
        {0, false, OOM_FLAG_ORIGIN, false, false, OOM_SCAN_SELECT},
        {0, false, 0, true, false, OOM_SCAN_CONTINUE},
        {TASK_F_KTHREAD, false, 0, false, false, OOM_SCAN_CONTINUE},
    };
    u32 flags = p->flags;
    mm_struct* mm = p->mm;
    for (auto& c : cases) {
      p->flags = flags | c.flags;
      if (c.memdie) set_ti_thread_flag(task_thread_info(p), TIF_MEMDIE);
      p->signal->oom_flags = c.oom_flags;
      p->mm = c.no_mm ? nullptr : mm;
      KEXPECT_EQ(oom_scan_process_thread(p, 1000, nullptr, c.force), c.verdict);
      clear_ti_thread_flag(task_thread_info(p), TIF_MEMDIE);
    }
    p->flags = flags;
    p->mm = mm;
    p->signal->oom_flags = 0;
    finish(ts, 1);
  };
  KASSERT(run_in_thread(body));
}

KTEST(oom, kills_the_largest_killable_process_once) {
  oom_up();
  auto body = [] {
    static target small{"small", 100}, big{"big", 5000}, immune{"immune", 9000, OOM_SCORE_ADJ_MIN};
    target* ts[] = {&small, &big, &immune};
    KASSERT(start(ts, 3));
    u64 mark = ktest::log_mark();
    kill_for(GFP_KERNEL);
    KEXPECT(driver_wait([] { return fatal_signal_pending(big.task); }));
    KEXPECT(memdie(big));
    KEXPECT(logged(mark, "invoked oom-killer: gfp_mask=0xd0, order=0, oom_score_adj=0"));
    KEXPECT(logged(mark, "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name"));
    KEXPECT(logged(mark, " immune\n"));
    char line[96];
    snprintf(line, sizeof line, "Killed process %d (big) total-vm:0kB, anon-rss:20000kB, file-rss:0kB", big.task->pid);
    KEXPECT(logged(mark, line));
    // While the victim dies nobody else is chosen.
    kill_for(GFP_KERNEL);
    KEXPECT(!fatal_signal_pending(small.task) && !fatal_signal_pending(immune.task));
    finish(ts, 3);
    KEXPECT(big.killed && !small.killed && !immune.killed);
  };
  KASSERT(run_in_thread(body));
}

KTEST(oom, a_child_with_its_own_memory_dies_for_its_parent) {
  oom_up();
  auto body = [] {
    static target parent{"parent", 5000}, sharer{"sharer", 0}, own{"own", 10};
    parent.child = &sharer;
    sharer.shares_with = &parent;
    sharer.child = &own;  // a grandchild: not the parent's to sacrifice
    target* ts[] = {&parent, &sharer, &own};
    KASSERT(start(ts, 3));
    // The own-memory process must be the parent's child: move it there.
    _raw_write_lock_irq(&tasklist_lock);
    list_move(&own.task->sibling, &parent.task->children);
    own.task->real_parent = own.task->parent = parent.task;
    write_unlock_irq(&tasklist_lock);
    int saved_dump = sysctl_oom_dump_tasks;
    sysctl_oom_dump_tasks = 0;
    u64 mark = ktest::log_mark();
    kill_for(GFP_KERNEL);
    sysctl_oom_dump_tasks = saved_dump;
    KEXPECT(driver_wait([] { return fatal_signal_pending(own.task); }));
    KEXPECT(!fatal_signal_pending(parent.task) && !fatal_signal_pending(sharer.task));
    KEXPECT(logged(mark, "or sacrifice child"));
    KEXPECT(!logged(mark, "[ pid ]"));
    finish(ts, 3);
  };
  KASSERT(run_in_thread(body));
}

KTEST(oom, nothing_is_killed_for_a_dying_allocator_or_during_a_kill) {
  oom_up();
  auto body = [] {
    static target t{"bystander", 1000};
    target* ts[] = {&t};
    KASSERT(start(ts, 1));
    task_struct* cur = get_current();
    cur->flags |= TASK_F_EXITING;
    kill_for(GFP_KERNEL);
    cur->flags &= ~TASK_F_EXITING;
    KEXPECT(test_tsk_thread_flag(cur, TIF_MEMDIE));
    clear_ti_thread_flag(task_thread_info(cur), TIF_MEMDIE);
    // A fault out of memory while another kill holds the zones kills nobody.
    zonelist* zl = node_zonelist(0, GFP_KERNEL);
    KEXPECT_EQ(try_set_zonelist_oom(zl, GFP_KERNEL), 1);
    KEXPECT_EQ(try_set_zonelist_oom(zl, GFP_KERNEL), 0);
    pagefault_out_of_memory();
    clear_zonelist_oom(zl, GFP_KERNEL);
    KEXPECT(!fatal_signal_pending(t.task));
    finish(ts, 1);
    KEXPECT(!t.killed);
  };
  KASSERT(run_in_thread(body));
}

// Every free page, taken in the largest blocks there are.
struct hoard {
  static constexpr int MAX = 4096;
  unsigned long block[MAX];
  u8 order[MAX];
  int n;
};
hoard held;

void take_everything() {
  held.n = 0;
  for (int order = MAX_ORDER - 1; order >= 0; --order) {
    while (held.n < hoard::MAX) {
      unsigned long a = __get_free_pages(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC, static_cast<u32>(order));
      if (!a) break;
      held.block[held.n] = a;
      held.order[held.n++] = static_cast<u8>(order);
    }
  }
}

void give_everything_back() {
  while (held.n) {
    --held.n;
    free_pages(held.block[held.n], held.order[held.n]);
  }
}

KTEST(oom, an_allocation_reclaim_cannot_serve_kills_and_then_succeeds) {
  oom_up();
  auto body = [] {
    static target hog{"hog", 5000}, small{"small", 10};
    hog.on_kill = give_everything_back;
    target* ts[] = {&hog, &small};
    KASSERT(start(ts, 2));
    unreclaimable_zones_for_test(true);
    take_everything();
    KASSERT(held.n < hoard::MAX);
    u64 mark = ktest::log_mark();
    // Reclaim finds nothing (every zone given up), so the killer makes
    // room: the hog dies and its memory comes back.
    unsigned long page = __get_free_page(GFP_KERNEL);
    KEXPECT(page != 0);
    KEXPECT(hog.killed && !fatal_signal_pending(small.task));
    KEXPECT(logged(mark, "Out of memory: Kill process"));
    free_page(page);
    give_everything_back();
    unreclaimable_zones_for_test(false);
    finish(ts, 2);
  };
  KASSERT(run_in_thread(body));
}

}  // namespace
}  // namespace zelvo
