// The out-of-memory killer: when neither the free lists nor reclaim can
// give memory, one process is chosen by the memory it would free and killed.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

struct notifier_block;
struct task_struct;

// vm.panic_on_oom, vm.oom_kill_allocating_task, vm.oom_dump_tasks.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
// Set while tasks are frozen: allocations then fail instead of killing.
extern bool oom_killer_disabled;

inline constexpr s16 OOM_SCORE_ADJ_MIN = -1000;
inline constexpr s16 OOM_SCORE_ADJ_MAX = 1000;
// signal_struct.oom_flags: the process asked to be killed first.
inline constexpr u32 OOM_FLAG_ORIGIN = 0x1;

enum oom_constraint : int { CONSTRAINT_NONE, CONSTRAINT_CPUSET, CONSTRAINT_MEMORY_POLICY, CONSTRAINT_MEMCG };

enum oom_scan_t : int { OOM_SCAN_OK = 0, OOM_SCAN_CONTINUE = 1, OOM_SCAN_ABORT = 2, OOM_SCAN_SELECT = 3 };

int register_oom_notifier(notifier_block* nb);
int unregister_oom_notifier(notifier_block* nb);

// The zonelist's OOM lock: 1 when taken, 0 when a kill runs already.
int try_set_zonelist_oom(zonelist* zl, gfp_t gfp_mask);
void clear_zonelist_oom(zonelist* zl, gfp_t gfp_mask);

unsigned long oom_badness(task_struct* p, const void* memcg, const void* nodemask, unsigned long totalpages);
oom_scan_t oom_scan_process_thread(task_struct* task, unsigned long totalpages, const void* nodemask,
                                   bool force_kill);
void check_panic_on_oom(oom_constraint constraint, gfp_t gfp_mask, int order, const void* nodemask);
void oom_kill_process(task_struct* p, gfp_t gfp_mask, int order, unsigned int points, unsigned long totalpages,
                      const void* memcg, const void* nodemask, const char* message);
// The first thread of p's group that still has an mm, with its task lock
// held; null if none.
task_struct* find_lock_task_mm(task_struct* p);

void out_of_memory(zonelist* zl, gfp_t gfp_mask, int order, const void* nodemask, bool force_kill);
void pagefault_out_of_memory();

}  // namespace zelvo
