// Process identifiers: the reference-counted record behind every process,
// process-group and session number, the links of tasks to it, and the hash
// that finds it by number.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct pid_ns;

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// A record's number as seen in one namespace level, and its hash link.
struct pid_number {
  s32 nr;
  pid_ns* ns;
  hlist_node pid_chain;
};

// One identifier. The slab "pid" is sized for level 0; a record of a deeper
// namespace carries level + 1 numbers.
struct pid {
  atomic_t count;
  u32 level;
  hlist_head tasks[PIDTYPE_MAX];  // tasks using it, one list per type
  rcu_head rcu;
  pid_number numbers[1];
};

// A task's link to its record of one type.
struct pid_link {
  hlist_node node;
  struct pid* pid;
};

// The idle task's record: number 0, never in the hash.
extern struct pid init_struct_pid;

// Bounds of the numbers handed out (pid_max is exclusive); numbers below
// RESERVED_PIDS are handed out only on the first pass after boot.
inline constexpr s32 PID_MAX_DEFAULT = 0x8000;
inline constexpr s32 RESERVED_PIDS = 300;
extern s32 pid_max;
extern s32 pid_max_min;
extern s32 pid_max_max;

// The hash of (number, namespace): 2^pidhash_shift buckets.
extern hlist_head* pid_hash;
extern unsigned int pidhash_shift;

// Start-up: the hash table (early, before any record is hashed), then the
// limits, number 0 and the "pid" cache (once slab caches exist).
void pidhash_init();
void pidmap_init();

// A new record with count 1 and a number at every level from ns up; null
// on any failure.
struct pid* alloc_pid(pid_ns* ns);
// Unhashes the record and releases its numbers; the final put follows a
// grace period.
void free_pid(struct pid* p);
// Drops a reference (null ignored); the last one frees the record.
void put_pid(struct pid* p);
inline struct pid* get_pid(struct pid* p) {
  if (p) atomic_inc(&p->count);
  return p;
}
// After this, alloc_pid in ns fails.
void disable_pid_allocation(pid_ns* ns);

// Linking tasks; the caller holds tasklist_lock for writing.
void attach_pid(task_struct* task, pid_type type, struct pid* p);
void detach_pid(task_struct* task, pid_type type);
void change_pid(task_struct* task, pid_type type, struct pid* p);
void transfer_pid(task_struct* old, task_struct* nw, pid_type type);

// Lookups under the RCU read side; results carry no reference unless said.
struct pid* find_pid_ns(s32 nr, pid_ns* ns);
struct pid* find_vpid(s32 nr);
struct pid* find_get_pid(s32 nr);  // with a reference
task_struct* pid_task(struct pid* p, pid_type type);
task_struct* get_pid_task(struct pid* p, pid_type type);  // with a task reference
struct pid* get_task_pid(task_struct* task, pid_type type);  // with a reference
task_struct* find_task_by_pid_ns(s32 nr, pid_ns* ns);
task_struct* find_task_by_vpid(s32 nr);
struct pid* find_ge_pid(s32 nr, pid_ns* ns);
s32 next_pidmap(pid_ns* ns, u32 last);

// Numbers as seen in a namespace; 0 when the record has none there.
s32 pid_nr_ns(struct pid* p, pid_ns* ns);
s32 pid_vnr(struct pid* p);
inline s32 pid_nr(struct pid* p) { return p ? p->numbers[0].nr : 0; }
s32 __task_pid_nr_ns(task_struct* task, pid_type type, pid_ns* ns);
s32 task_tgid_nr_ns(task_struct* task, pid_ns* ns);
pid_ns* task_active_pid_ns(task_struct* task);

}  // namespace zelvo
