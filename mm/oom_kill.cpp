// The out-of-memory killer: scores every process by the memory it would
// free, kills the worst (or a child of it with memory of its own) and lets
// the victim use the reserves to exit.
#include <asm/traps.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/notifier.h>
#include <zelvo/oom.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>

namespace zelvo {

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
bool oom_killer_disabled;

namespace {

// Ptrace option of a group leader whose tracer wants to see its exit.
constexpr u32 PT_F_TRACE_EXIT = 0x200;

blocking_notifier_head oom_notify_list;
spinlock zone_scan_lock;

// At most 10 report headers per 5 seconds.
struct {
  u32 begin;
  int printed;
  bool started;
} oom_rs;

bool oom_ratelimit() {
  if (!oom_rs.started || static_cast<s32>(jiffies - (oom_rs.begin + 5000)) >= 0) {
    oom_rs.started = true;
    oom_rs.begin = jiffies;
    oom_rs.printed = 0;
  }
  return oom_rs.printed++ < 10;
}

bool is_kthread(const task_struct* p) { return p->flags & TASK_F_KTHREAD; }
bool oom_unkillable_task(const task_struct* p) { return is_global_init(p) || is_kthread(p); }
bool has_memdie(const task_struct* p) { return test_tsk_thread_flag(p, TIF_MEMDIE); }
void mark_memdie(task_struct* p) { set_ti_thread_flag(task_thread_info(p), TIF_MEMDIE); }

// The processes, in task-list order (leaders; init_task heads the list).
task_struct* first_process() { return list_entry(init_task.tasks.next, task_struct, tasks); }
task_struct* next_process(task_struct* p) { return list_entry(p->tasks.next, task_struct, tasks); }
#define for_each_oom_process(p) \
  for (task_struct* p = first_process(); p != &init_task; p = next_process(p))

unsigned long rss_of(mm_struct* mm) {
  return static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES));
}

void dump_tasks() {
  printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n");
  for_each_oom_process(p) {
    if (oom_unkillable_task(p)) continue;
    task_struct* task = find_lock_task_mm(p);
    if (!task) continue;
    printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %7lu %8lu         %5hd %s\n", task->pid,
           static_cast<int>(__task_cred(task)->uid.val), task->tgid,
           static_cast<unsigned long>(task->mm->total_vm), rss_of(task->mm),
           static_cast<unsigned long>(task->mm->nr_ptes),
           static_cast<unsigned long>(get_mm_counter(task->mm, MM_SWAPENTS)), task->signal->oom_score_adj,
           task->comm);
    task_unlock(task);
  }
}

void dump_header(task_struct* p, gfp_t gfp_mask, int order) {
  (void)p;
  task_struct* cur = get_current();
  task_lock(cur);
  printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", cur->comm, gfp_mask,
         order, static_cast<s16>(cur->signal ? cur->signal->oom_score_adj : 0));
  task_unlock(cur);
  dump_stack();
  show_mem(0);
  if (sysctl_oom_dump_tasks) dump_tasks();
}

// The verdicts walked over every thread; the chosen task gets a reference.
enum class select_result { chosen, none, abort };

select_result select_bad_process(unsigned int* ppoints, unsigned long totalpages, bool force_kill,
                                 task_struct** chosen_out) {
  task_struct* chosen = nullptr;
  unsigned long chosen_points = 0;
  rcu_read_lock();
  for_each_oom_process(p) {
    task_struct* t = p;
    do {
      switch (oom_scan_process_thread(t, totalpages, nullptr, force_kill)) {
        case OOM_SCAN_SELECT:
          chosen = t;
          chosen_points = ~0ul;
          break;
        case OOM_SCAN_CONTINUE:
          break;
        case OOM_SCAN_ABORT:
          rcu_read_unlock();
          return select_result::abort;
        case OOM_SCAN_OK: {
          unsigned long points = oom_badness(t, nullptr, nullptr, totalpages);
          if (points && points > chosen_points) {
            chosen = t;
            chosen_points = points;
          }
          break;
        }
      }
      t = next_thread(t);
    } while (t != p);
  }
  if (chosen) get_task_struct(chosen);
  rcu_read_unlock();
  *chosen_out = chosen;
  *ppoints = static_cast<unsigned int>(chosen_points * 1000 / totalpages);
  return chosen ? select_result::chosen : select_result::none;
}

bool current_may_kill_itself(task_struct* cur) {
  return cur->mm && !oom_unkillable_task(cur) && cur->signal->oom_score_adj != OOM_SCORE_ADJ_MIN;
}

}  // namespace

int register_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

int try_set_zonelist_oom(zonelist* zl, gfp_t gfp_mask) {
  int high = gfp_zone(gfp_mask);
  int ret = 1;
  spin_lock(&zone_scan_lock);
  zone* z;
  for (zoneref* ref = first_zones_zonelist(zl, high, nullptr, &z); z; ref = next_zones_zonelist(ref + 1, high, nullptr, &z))
    if (zone_test_flag(z, ZONE_OOM_LOCKED)) ret = 0;
  if (ret)
    for (zoneref* ref = first_zones_zonelist(zl, high, nullptr, &z); z; ref = next_zones_zonelist(ref + 1, high, nullptr, &z))
      zone_set_flag(z, ZONE_OOM_LOCKED);
  spin_unlock(&zone_scan_lock);
  return ret;
}

void clear_zonelist_oom(zonelist* zl, gfp_t gfp_mask) {
  int high = gfp_zone(gfp_mask);
  spin_lock(&zone_scan_lock);
  zone* z;
  for (zoneref* ref = first_zones_zonelist(zl, high, nullptr, &z); z; ref = next_zones_zonelist(ref + 1, high, nullptr, &z))
    zone_clear_flag(z, ZONE_OOM_LOCKED);
  spin_unlock(&zone_scan_lock);
}

task_struct* find_lock_task_mm(task_struct* p) {
  task_struct* t = p;
  do {
    task_lock(t);
    if (t->mm) return t;
    task_unlock(t);
    t = next_thread(t);
  } while (t != p);
  return nullptr;
}

unsigned long oom_badness(task_struct* p, const void*, const void*, unsigned long totalpages) {
  if (oom_unkillable_task(p)) return 0;
  p = find_lock_task_mm(p);
  if (!p) return 0;
  long adj = p->signal->oom_score_adj;
  if (adj == OOM_SCORE_ADJ_MIN) {
    task_unlock(p);
    return 0;
  }
  long points = static_cast<long>(get_mm_rss(p->mm)) + static_cast<long>(p->mm->nr_ptes) +
                get_mm_counter(p->mm, MM_SWAPENTS);
  task_unlock(p);
  // Root processes get a 3% bonus.
  if (has_capability_noaudit(p, CAP_SYS_ADMIN)) adj -= 30;
  points += adj * static_cast<long>(totalpages / 1000);
  // An eligible task never scores 0.
  return points > 0 ? static_cast<unsigned long>(points) : 1;
}

oom_scan_t oom_scan_process_thread(task_struct* task, unsigned long, const void*, bool force_kill) {
  if (task->exit_state || oom_unkillable_task(task)) return OOM_SCAN_CONTINUE;
  // A victim still dying: wait for it rather than kill another.
  if (has_memdie(task) && !force_kill) return OOM_SCAN_ABORT;
  if (!task->mm) return OOM_SCAN_CONTINUE;
  if (task->signal->oom_flags & OOM_FLAG_ORIGIN) return OOM_SCAN_SELECT;
  if ((task->flags & TASK_F_EXITING) && !force_kill) {
    // A traced leader may wait for its tracer at exit: it is not freeing.
    if (!(task->group_leader->ptrace & PT_F_TRACE_EXIT)) return OOM_SCAN_ABORT;
  }
  return OOM_SCAN_OK;
}

void check_panic_on_oom(oom_constraint constraint, gfp_t gfp_mask, int order, const void*) {
  if (!sysctl_panic_on_oom) return;
  if (sysctl_panic_on_oom != 2 && constraint != CONSTRAINT_NONE) return;
  dump_header(nullptr, gfp_mask, order);
  panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

void oom_kill_process(task_struct* p, gfp_t gfp_mask, int order, unsigned int points, unsigned long totalpages,
                      const void* memcg, const void* nodemask, const char* message) {
  // Already on its way out: let it have the reserves, kill nothing more.
  if (p->flags & TASK_F_EXITING) {
    mark_memdie(p);
    put_task_struct(p);
    return;
  }
  if (oom_ratelimit()) dump_header(p, gfp_mask, order);
  task_lock(p);
  printk(KERN_ERR "%s: Kill process %d (%s) score %d or sacrifice child\n", message, p->pid, p->comm,
         static_cast<int>(points));
  task_unlock(p);

  // A child with memory of its own that scores higher dies instead, so that
  // less work is lost.
  task_struct* victim = p;
  unsigned long victim_points = 0;
  read_lock(&tasklist_lock);
  task_struct* t = p;
  do {
    for (list_head* pos = t->children.next; pos != &t->children; pos = pos->next) {
      task_struct* child = list_entry(pos, task_struct, sibling);
      if (child->mm == p->mm) continue;
      unsigned long child_points = oom_badness(child, memcg, nodemask, totalpages);
      if (child_points > victim_points) {
        put_task_struct(victim);
        victim = child;
        victim_points = child_points;
        get_task_struct(victim);
      }
    }
    t = next_thread(t);
  } while (t != p);
  read_unlock(&tasklist_lock);

  rcu_read_lock();
  p = find_lock_task_mm(victim);
  if (!p) {
    rcu_read_unlock();
    put_task_struct(victim);
    return;
  }
  if (victim != p) {
    get_task_struct(p);
    put_task_struct(victim);
    victim = p;
  }
  mm_struct* mm = victim->mm;
  printk(KERN_ERR "Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->pid,
         victim->comm, static_cast<unsigned long>(mm->total_vm) * 4,
         static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES)) * 4,
         static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES)) * 4);
  task_unlock(victim);

  // Other processes sharing the memory die too, or it would not be freed;
  // they do not get the reserves.
  for_each_oom_process(q) {
    if (q->mm != mm || same_thread_group(q, victim) || is_kthread(q)) continue;
    if (q->signal->oom_score_adj == OOM_SCORE_ADJ_MIN) continue;
    task_lock(q);
    printk(KERN_ERR "Kill process %d (%s) sharing same memory\n", q->pid, q->comm);
    task_unlock(q);
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED_ptr(), q, true);
  }
  rcu_read_unlock();

  mark_memdie(victim);
  do_send_sig_info(SIGKILL, SEND_SIG_FORCED_ptr(), victim, true);
  put_task_struct(victim);
}

void out_of_memory(zonelist*, gfp_t gfp_mask, int order, const void* nodemask, bool force_kill) {
  unsigned long freed = 0;
  blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
  if (freed > 0) return;

  task_struct* cur = get_current();
  // A task about to die gets the reserves instead of a victim.
  if (fatal_signal_pending(cur) || (cur->flags & TASK_F_EXITING)) {
    mark_memdie(cur);
    return;
  }
  unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
  check_panic_on_oom(CONSTRAINT_NONE, gfp_mask, order, nodemask);

  if (sysctl_oom_kill_allocating_task && current_may_kill_itself(cur)) {
    get_task_struct(cur);
    oom_kill_process(cur, gfp_mask, order, 0, totalpages, nullptr, nodemask,
                     "Out of memory (oom_kill_allocating_task)");
    return;
  }

  task_struct* p = nullptr;
  unsigned int points = 0;
  switch (select_bad_process(&points, totalpages, force_kill, &p)) {
    case select_result::none:
      dump_header(nullptr, gfp_mask, order);
      panic("Out of memory and no killable processes...\n");
    case select_result::abort:
      return;
    case select_result::chosen:
      break;
  }
  oom_kill_process(p, gfp_mask, order, points, totalpages, nullptr, nodemask, "Out of memory");
  // Give the victim the processor to exit.
  schedule_timeout_killable(1);
}

void pagefault_out_of_memory() {
  zonelist* zl = node_zonelist(0, GFP_KERNEL);
  if (try_set_zonelist_oom(zl, GFP_KERNEL)) {
    out_of_memory(nullptr, 0, 0, nullptr, false);
    clear_zonelist_oom(zl, GFP_KERNEL);
  }
}

}  // namespace zelvo
