// Process identifiers: the records, the number bitmaps of the namespaces,
// the hash from (number, namespace) to record, and the links of tasks.
#include <zelvo/pid.h>

#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <zelvo/cpumask.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

s32 pid_max = PID_MAX_DEFAULT;
s32 pid_max_min = RESERVED_PIDS + 1;
s32 pid_max_max = PID_MAX_DEFAULT;

hlist_head* pid_hash;
unsigned int pidhash_shift = 4;

pid_ns init_pid_ns = {
    .kref = {{2}},
    .pidmap = {{{static_cast<int>(PAGE_BITS)}, nullptr}},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    // Until PID 1 takes over, orphans go to the boot task.
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_mnt = nullptr,
    .user_ns = &init_user_ns,
    .pid_gid = 0,
    .hide_pid = 0,
    .reboot = 0,
    .proc_inum = PROC_PID_INIT_INO,
};

struct pid init_struct_pid = {
    .count = {1},
    .level = 0,
    // The boot task uses it as its PID, process group and session.
    .tasks = {{&init_task.pids[PIDTYPE_PID].node},
              {&init_task.pids[PIDTYPE_PGID].node},
              {&init_task.pids[PIDTYPE_SID].node}},
    .rcu = {nullptr, nullptr},
    .numbers = {{0, &init_pid_ns, {nullptr, nullptr}}},
};

namespace {

// Guards bitmap page installation, the hash chains and the hashed counts.
spinlock pidmap_lock;

u32 pid_hashfn(s32 nr, const pid_ns* ns) {
  u32 key = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
  return (key * 0x9E370001u) >> (32 - pidhash_shift);
}

s32 mk_pid(pid_ns* ns, pid_bitmap* map, u32 offset) {
  return static_cast<s32>(static_cast<u32>(map - ns->pidmap) * PAGE_BITS + offset);
}

// Whether b comes before c counting upwards from base.
bool pid_before(s32 base, s32 b, s32 c) {
  return static_cast<u32>(b - base) < static_cast<u32>(c - base);
}

// Moves the namespace's last number forward to pid: another allocation
// may have published a later number meanwhile, which then stays.
void set_last_pid(pid_ns* ns, s32 base, s32 pid) {
  s32 prev;
  s32 last = base;
  do {
    prev = last;
    last = static_cast<s32>(__cmpxchg_u32(reinterpret_cast<volatile u32*>(&ns->last_pid), static_cast<u32>(prev),
                                          static_cast<u32>(pid)));
  } while (prev != last && pid_before(base, last, pid));
}

// Gives a bitmap entry its page; false when there is no memory.
bool ensure_bitmap_page(pid_bitmap* map) {
  if (__atomic_load_n(&map->page, __ATOMIC_ACQUIRE)) return true;
  u32* page = static_cast<u32*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  spin_lock_irq(&pidmap_lock);
  if (!map->page) {
    __atomic_store_n(&map->page, page, __ATOMIC_RELEASE);
    page = nullptr;
  }
  spin_unlock_irq(&pidmap_lock);
  kfree(page);
  return map->page != nullptr;
}

// Takes the next free number after the last one handed out, wrapping to
// RESERVED_PIDS; -1 when the whole range is in use.
s32 alloc_pidmap(pid_ns* ns) {
  s32 last = __atomic_load_n(&ns->last_pid, __ATOMIC_RELAXED);
  s32 pid = last + 1;
  if (pid >= pid_max) pid = RESERVED_PIDS;
  u32 offset = static_cast<u32>(pid) % PAGE_BITS;
  pid_bitmap* map = &ns->pidmap[static_cast<u32>(pid) / PAGE_BITS];
  // The starting entry is visited twice when the search starts inside it.
  s32 passes = static_cast<s32>((static_cast<u32>(pid_max) + PAGE_BITS - 1) / PAGE_BITS) - (offset == 0 ? 1 : 0);
  for (s32 i = 0; i <= passes; ++i) {
    if (!ensure_bitmap_page(map)) break;
    if (atomic_read(&map->nr_free)) {
      for (;;) {
        if (!test_and_set_bit(offset, map->page)) {
          atomic_add_return(-1, &map->nr_free);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = find_next_zero_bit(map->page, PAGE_BITS, offset);
        if (offset >= PAGE_BITS) break;
        pid = mk_pid(ns, map, offset);
        if (pid >= pid_max) break;
      }
    }
    if (map < &ns->pidmap[static_cast<u32>(pid_max - 1) / PAGE_BITS]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap[0];
      offset = RESERVED_PIDS;
      if (last == RESERVED_PIDS) break;
    }
    pid = mk_pid(ns, map, offset);
  }
  return -1;
}

void free_pidmap(const pid_number* upid) {
  u32 nr = static_cast<u32>(upid->nr);
  pid_bitmap* map = &upid->ns->pidmap[nr / PAGE_BITS];
  clear_bit(nr % PAGE_BITS, map->page);
  atomic_inc(&map->nr_free);
}

void delayed_put_pid(rcu_head* head) { put_pid(container_of(head, struct pid, rcu)); }

// The record whose entry for its namespace's level is upid.
struct pid* pid_of_number(pid_number* upid) {
  pid_number* first = upid - upid->ns->level;
  return reinterpret_cast<struct pid*>(reinterpret_cast<char*>(first) - offsetof(struct pid, numbers));
}

// The task whose link of the given type is node.
task_struct* task_of_link(hlist_node* node, pid_type type) {
  char* link = reinterpret_cast<char*>(node) - offsetof(pid_link, node);
  return reinterpret_cast<task_struct*>(link - type * sizeof(pid_link) - offsetof(task_struct, pids));
}

void __change_pid(task_struct* task, pid_type type, struct pid* nw) {
  pid_link* link = &task->pids[type];
  struct pid* p = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = nw;
  for (int t = 0; t < PIDTYPE_MAX; ++t)
    if (!hlist_empty(&p->tasks[t])) return;
  free_pid(p);
}

struct pid* task_pid(task_struct* task) { return task->pids[PIDTYPE_PID].pid; }

}  // namespace

void pidhash_init() {
  pid_hash = static_cast<hlist_head*>(
      alloc_large_system_hash("PID", sizeof(hlist_head), 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0, 4096));
  for (u32 i = 0; i < (1u << pidhash_shift); ++i) INIT_HLIST_HEAD(&pid_hash[i]);
}

void pidmap_init() {
  s32 cpus = 0;
  int cpu;
  for_each_possible_cpu(cpu) ++cpus;
  s32 wanted = pid_max > 1024 * cpus ? pid_max : 1024 * cpus;
  pid_max = wanted < pid_max_max ? wanted : pid_max_max;
  if (8 * cpus > pid_max_min) pid_max_min = 8 * cpus;
  printk(KERN_INFO "pid_max: default: %u minimum: %u\n", static_cast<u32>(pid_max), static_cast<u32>(pid_max_min));

  init_pid_ns.pidmap[0].page = static_cast<u32*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  // Number 0 belongs to the idle task's static record.
  set_bit(0, init_pid_ns.pidmap[0].page);
  atomic_add_return(-1, &init_pid_ns.pidmap[0].nr_free);
  init_pid_ns.nr_hashed = PIDNS_HASH_ADDING;
  init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct pid* alloc_pid(pid_ns* ns) {
  auto* p = static_cast<struct pid*>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
  if (!p) return nullptr;
  p->level = ns->level;
  s32 i = static_cast<s32>(ns->level);
  pid_ns* tmp = ns;
  for (; i >= 0; --i) {
    s32 nr = alloc_pidmap(tmp);
    if (nr < 0) goto out_free;
    p->numbers[i].nr = nr;
    p->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }
  // i is -1 from here on: every level holds a number.
  if (p->numbers[ns->level].nr == 1 && pid_ns_prepare_proc(ns)) goto out_free;

  atomic_set(&p->count, 1);
  for (int t = 0; t < PIDTYPE_MAX; ++t) INIT_HLIST_HEAD(&p->tasks[t]);

  spin_lock_irq(&pidmap_lock);
  if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
    spin_unlock_irq(&pidmap_lock);
    goto out_free;
  }
  for (s32 l = static_cast<s32>(ns->level); l >= 0; --l) {
    pid_number* upid = &p->numbers[l];
    hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
    ++upid->ns->nr_hashed;
  }
  spin_unlock_irq(&pidmap_lock);
  return p;

out_free:
  while (++i <= static_cast<s32>(ns->level)) free_pidmap(&p->numbers[i]);
  kmem_cache_free(ns->pid_cachep, p);
  return nullptr;
}

void free_pid(struct pid* p) {
  u32 flags = spin_lock_irqsave(&pidmap_lock);
  for (u32 i = 0; i <= p->level; ++i) {
    pid_number* upid = &p->numbers[i];
    pid_ns* ns = upid->ns;
    hlist_del_rcu(&upid->pid_chain);
    switch (--ns->nr_hashed) {
      case 1:
        // Only the reaper is left in its namespace.
        if (ns->child_reaper) wake_up_process(ns->child_reaper);
        break;
      case 0:
        // The namespace's internal /proc mount would be released here;
        // namespaces other than the initial one, which never ends, do not
        // exist yet.
        break;
    }
  }
  spin_unlock_irqrestore(&pidmap_lock, flags);
  for (u32 i = 0; i <= p->level; ++i) free_pidmap(&p->numbers[i]);
  call_rcu(&p->rcu, delayed_put_pid);
}

void put_pid(struct pid* p) {
  if (!p) return;
  pid_ns* ns = p->numbers[p->level].ns;
  if (atomic_read(&p->count) == 1 || atomic_dec_return(&p->count) == 0) kmem_cache_free(ns->pid_cachep, p);
}

void disable_pid_allocation(pid_ns* ns) {
  spin_lock_irq(&pidmap_lock);
  ns->nr_hashed &= ~PIDNS_HASH_ADDING;
  spin_unlock_irq(&pidmap_lock);
}

void attach_pid(task_struct* task, pid_type type, struct pid* p) {
  pid_link* link = &task->pids[type];
  link->pid = p;
  hlist_add_head_rcu(&link->node, &p->tasks[type]);
}

void detach_pid(task_struct* task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct* task, pid_type type, struct pid* p) {
  __change_pid(task, type, p);
  attach_pid(task, type, p);
}

void transfer_pid(task_struct* old, task_struct* nw, pid_type type) {
  nw->pids[type].pid = old->pids[type].pid;
  hlist_replace_rcu(&old->pids[type].node, &nw->pids[type].node);
}

struct pid* find_pid_ns(s32 nr, pid_ns* ns) {
  if (!ns || !pid_hash) return nullptr;
  pid_number* pnr;
  hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
    if (pnr->nr == nr && pnr->ns == ns) return pid_of_number(pnr);
  }
  return nullptr;
}

struct pid* find_vpid(s32 nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }

struct pid* find_get_pid(s32 nr) {
  rcu_read_lock();
  struct pid* p = get_pid(find_vpid(nr));
  rcu_read_unlock();
  return p;
}

task_struct* pid_task(struct pid* p, pid_type type) {
  if (!p) return nullptr;
  hlist_node* first = rcu_dereference(p->tasks[type].first);
  return first ? task_of_link(first, type) : nullptr;
}

task_struct* get_pid_task(struct pid* p, pid_type type) {
  rcu_read_lock();
  task_struct* task = pid_task(p, type);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  return task;
}

struct pid* get_task_pid(task_struct* task, pid_type type) {
  rcu_read_lock();
  if (type != PIDTYPE_PID) task = task->group_leader;
  struct pid* p = get_pid(task->pids[type].pid);
  rcu_read_unlock();
  return p;
}

task_struct* find_task_by_pid_ns(s32 nr, pid_ns* ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct* find_task_by_vpid(s32 nr) { return find_task_by_pid_ns(nr, task_active_pid_ns(get_current())); }

s32 pid_nr_ns(struct pid* p, pid_ns* ns) {
  if (!p || !ns || ns->level > p->level) return 0;
  const pid_number* upid = &p->numbers[ns->level];
  return upid->ns == ns ? upid->nr : 0;
}

s32 pid_vnr(struct pid* p) { return pid_nr_ns(p, task_active_pid_ns(get_current())); }

s32 __task_pid_nr_ns(task_struct* task, pid_type type, pid_ns* ns) {
  s32 nr = 0;
  rcu_read_lock();
  if (!ns) ns = task_active_pid_ns(get_current());
  if (task_pid(task)) {
    if (type != PIDTYPE_PID) task = task->group_leader;
    nr = pid_nr_ns(task->pids[type].pid, ns);
  }
  rcu_read_unlock();
  return nr;
}

s32 task_tgid_nr_ns(task_struct* task, pid_ns* ns) { return pid_nr_ns(task_pid(task->group_leader), ns); }

pid_ns* task_active_pid_ns(task_struct* task) {
  struct pid* p = task_pid(task);
  return p ? p->numbers[p->level].ns : nullptr;
}

s32 next_pidmap(pid_ns* ns, u32 last) {
  if (last >= static_cast<u32>(PID_MAX_DEFAULT)) return -1;
  u32 offset = (last + 1) % PAGE_BITS;
  pid_bitmap* map = &ns->pidmap[(last + 1) / PAGE_BITS];
  for (; map < &ns->pidmap[PIDMAP_ENTRIES]; ++map, offset = 0) {
    if (!map->page) continue;
    offset = find_next_bit(map->page, PAGE_BITS, offset);
    if (offset < PAGE_BITS) return mk_pid(ns, map, offset);
  }
  return -1;
}

struct pid* find_ge_pid(s32 nr, pid_ns* ns) {
  struct pid* p;
  do {
    p = find_pid_ns(nr, ns);
    if (p) break;
    nr = next_pidmap(ns, static_cast<u32>(nr));
  } while (nr > 0);
  return p;
}

}  // namespace zelvo
