// The flow cache: per-CPU hash tables of flows with the object their
// resolver gave, valid while the global generation stands and the object's
// check passes. Surplus and stale entries go to a garbage list destroyed
// in process context; each CPU's seed is renewed every ten minutes.
#include <zelvo/bottom_half.h>
#include <zelvo/completion.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/jhash.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

atomic_t flow_cache_genid;

namespace {

constexpr u32 MAX_KEY_WORDS = 15;
constexpr u32 RESEED_INTERVAL = 10 * 60 * HZ;

struct flow_entry {
  union {
    hlist_node hlist;  // while hashed
    list_head gc_list;  // once collected
  } u;
  net* net_;
  u16 family;
  u8 dir;
  u32 genid;
  u32 key[MAX_KEY_WORDS];
  flow_cache_object* object;
};

struct flow_cache_percpu {
  hlist_head* hash_table;
  int hash_count;
  u32 hash_rnd;
  int hash_rnd_recalc;
  tasklet_struct flush_tasklet;
};

struct flow_cache {
  u32 hash_shift;
  flow_cache_percpu* percpu;
  notifier_block hotcpu_notifier;
  int low_watermark;
  int high_watermark;
  timer_list rnd_timer;
};

struct flow_flush_info {
  flow_cache* cache;
  atomic_t cpuleft;
  completion completion;
};

flow_cache flow_cache_global;
kmem_cache* flow_cachep;
spinlock flow_cache_gc_lock;
list_head flow_cache_gc_list = {&flow_cache_gc_list, &flow_cache_gc_list};
mutex flow_flush_sem;

u32 hash_size(const flow_cache* fc) { return 1u << fc->hash_shift; }

bool flow_entry_valid(const flow_entry* fle) {
  if (static_cast<s32>(fle->genid) != atomic_read(&flow_cache_genid)) return false;
  return !fle->object || fle->object->ops->check(fle->object);
}

void flow_entry_kill(flow_entry* fle) {
  if (fle->object) fle->object->ops->del(fle->object);
  kmem_cache_free(flow_cachep, fle);
}

void flow_cache_gc_task(work_struct*) {
  list_head gc_list;
  INIT_LIST_HEAD(&gc_list);
  local_bh_disable();
  spin_lock(&flow_cache_gc_lock);
  list_splice_init(&flow_cache_gc_list, &gc_list);
  spin_unlock(&flow_cache_gc_lock);
  local_bh_enable();
  while (!list_empty(&gc_list)) {
    auto* fle = list_entry(gc_list.next, flow_entry, u.gc_list);
    list_del(&fle->u.gc_list);
    flow_entry_kill(fle);
  }
}

work_struct flow_cache_gc_work;

void flow_cache_queue_garbage(flow_cache_percpu* fcp, int deleted, list_head* gc_list) {
  if (!deleted) return;
  fcp->hash_count -= deleted;
  local_bh_disable();
  spin_lock(&flow_cache_gc_lock);
  list_splice_init(gc_list, &flow_cache_gc_list);
  spin_unlock(&flow_cache_gc_lock);
  local_bh_enable();
  schedule_work(&flow_cache_gc_work);
}

// Keeps the first quota valid entries of each bucket; the rest go.
void __flow_cache_shrink(flow_cache* fc, flow_cache_percpu* fcp, int quota) {
  list_head gc_list;
  INIT_LIST_HEAD(&gc_list);
  int deleted = 0;
  for (u32 i = 0; i < hash_size(fc); ++i) {
    int kept = 0;
    hlist_node* next;
    for (hlist_node* n = fcp->hash_table[i].first; n; n = next) {
      next = n->next;
      auto* fle = hlist_entry(n, flow_entry, u.hlist);
      if (kept < quota && flow_entry_valid(fle)) {
        ++kept;
        continue;
      }
      __hlist_del(&fle->u.hlist);
      list_add_tail(&fle->u.gc_list, &gc_list);
      ++deleted;
    }
  }
  flow_cache_queue_garbage(fcp, deleted, &gc_list);
}

void flow_new_hash_rnd(flow_cache* fc, flow_cache_percpu* fcp) {
  get_random_bytes(&fcp->hash_rnd, sizeof fcp->hash_rnd);
  fcp->hash_rnd_recalc = 0;
  __flow_cache_shrink(fc, fcp, 0);
}

u32 flow_hash_code(const flow_cache* fc, const flow_cache_percpu* fcp, const u32* key, u32 words) {
  return jhash2(key, words, fcp->hash_rnd) & (hash_size(fc) - 1);
}

void flow_cache_flush_tasklet(unsigned long data) {
  auto* info = reinterpret_cast<flow_flush_info*>(data);
  flow_cache* fc = info->cache;
  flow_cache_percpu* fcp = &fc->percpu[smp_processor_id()];
  if (fcp->hash_table) {
    list_head gc_list;
    INIT_LIST_HEAD(&gc_list);
    int deleted = 0;
    for (u32 i = 0; i < hash_size(fc); ++i) {
      hlist_node* next;
      for (hlist_node* n = fcp->hash_table[i].first; n; n = next) {
        next = n->next;
        auto* fle = hlist_entry(n, flow_entry, u.hlist);
        if (flow_entry_valid(fle)) continue;
        __hlist_del(&fle->u.hlist);
        list_add_tail(&fle->u.gc_list, &gc_list);
        ++deleted;
      }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list);
  }
  if (atomic_dec_return(&info->cpuleft) == 0) complete(&info->completion);
}

void flow_cache_flush_per_cpu(void* data) {
  auto* info = static_cast<flow_flush_info*>(data);
  tasklet_struct* t = &info->cache->percpu[smp_processor_id()].flush_tasklet;
  if (tasklet_test_and_set_sched(t)) return;
  t->data = reinterpret_cast<unsigned long>(info);
  __tasklet_schedule(t);
}

int flow_cache_cpu_prepare(flow_cache* fc, int cpu) {
  flow_cache_percpu* fcp = &fc->percpu[cpu];
  u32 sz = static_cast<u32>(sizeof(hlist_head)) * hash_size(fc);
  if (!fcp->hash_table) {
    fcp->hash_table = static_cast<hlist_head*>(kzalloc(sz, GFP_KERNEL));
    if (!fcp->hash_table) {
      printk(KERN_ERR "NET: failed to allocate flow cache sz %zu\n", static_cast<size_t>(sz));
      return -ENOMEM;
    }
  }
  fcp->hash_rnd_recalc = 1;
  fcp->hash_count = 0;
  tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
  return 0;
}

// CPU hot-plug: stored in the record, never registered (no CPU goes away).
int flow_cache_cpu(notifier_block* nb, u32 action, void* hcpu) {
  flow_cache* fc = container_of(nb, flow_cache, hotcpu_notifier);
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  switch (action) {
    case 3:   // preparing
    case 19:  // preparing, frozen
      return flow_cache_cpu_prepare(fc, cpu) ? NOTIFY_BAD : NOTIFY_OK;
    case 7:   // gone
    case 23:  // gone, frozen
      __flow_cache_shrink(fc, &fc->percpu[cpu], 0);
      break;
    default: break;
  }
  return NOTIFY_OK;
}

void flow_cache_flush_task(work_struct*) { flow_cache_flush(); }
work_struct flow_cache_flush_work;

}  // namespace

u32 flow_key_size(u16 family) {
  switch (family) {
    case 2: return 8;    // IPv4
    case 10: return 15;  // IPv6
    case 12: return 7;   // DECnet
    default: return 0;
  }
}

int flow_cache_count(int cpu) {
  flow_cache_percpu* fcp = flow_cache_global.percpu ? &flow_cache_global.percpu[cpu] : nullptr;
  return fcp && fcp->hash_table ? fcp->hash_count : 0;
}

void flow_cache_new_hashrnd(unsigned long data) {
  auto* fc = data ? reinterpret_cast<flow_cache*>(data) : &flow_cache_global;
  if (!fc->percpu) return;
  for (int i = 0; i < NR_CPUS; ++i) fc->percpu[i].hash_rnd_recalc = 1;
  mod_timer(&fc->rnd_timer, jiffies + RESEED_INTERVAL);
}

flow_cache_object* flow_cache_lookup(net* n, const flow_key* key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void* ctx) {
  flow_cache* fc = &flow_cache_global;
  flow_entry* fle = nullptr;
  flow_cache_object* flo;
  local_bh_disable();
  flow_cache_percpu* fcp = fc->percpu ? &fc->percpu[smp_processor_id()] : nullptr;
  u32 words = flow_key_size(family);
  if (!words || !fcp || !fcp->hash_table) {
    flo = resolver(n, key, family, dir, nullptr, ctx);
    if (!IS_ERR_OR_NULL(flo)) flo->ops->del(flo);
    local_bh_enable();
    return flo;
  }
  u32 k[MAX_KEY_WORDS];
  memcpy(k, key, words * sizeof(u32));
  if (fcp->hash_rnd_recalc) flow_new_hash_rnd(fc, fcp);
  u32 hash = flow_hash_code(fc, fcp, k, words);
  for (hlist_node* p = fcp->hash_table[hash].first; p; p = p->next) {
    auto* tfle = hlist_entry(p, flow_entry, u.hlist);
    if (tfle->net_ == n && tfle->family == family && tfle->dir == dir && !memcmp(tfle->key, k, words * sizeof(u32))) {
      fle = tfle;
      break;
    }
  }
  if (!fle) {
    if (fcp->hash_count > fc->high_watermark) __flow_cache_shrink(fc, fcp, fc->low_watermark / static_cast<int>(hash_size(fc)));
    fle = static_cast<flow_entry*>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC));
    if (fle) {
      fle->net_ = n;
      fle->family = family;
      fle->dir = dir;
      memcpy(fle->key, k, words * sizeof(u32));
      fle->object = nullptr;
      hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
      fcp->hash_count++;
    }
  } else if (static_cast<s32>(fle->genid) == atomic_read(&flow_cache_genid)) {
    flo = fle->object;
    if (!flo) {
      local_bh_enable();
      return nullptr;
    }
    flo = flo->ops->get(flo);
    if (flo) {
      local_bh_enable();
      return flo;
    }
  } else if (fle->object) {
    fle->object->ops->del(fle->object);
    fle->object = nullptr;
  }
  flow_cache_object* old = nullptr;
  if (fle) {
    old = fle->object;
    fle->object = nullptr;
  }
  flo = resolver(n, key, family, dir, old, ctx);
  if (fle) {
    fle->genid = static_cast<u32>(atomic_read(&flow_cache_genid));
    if (!IS_ERR(flo))
      fle->object = flo;
    else
      fle->genid--;
  } else if (!IS_ERR_OR_NULL(flo)) {
    flo->ops->del(flo);
  }
  local_bh_enable();
  return flo;
}

void flow_cache_flush() {
  flow_cache* fc = &flow_cache_global;
  if (!fc->percpu) return;
  flow_flush_info info;
  mutex_lock(&flow_flush_sem);
  info.cache = fc;
  atomic_set(&info.cpuleft, cpumask_weight(cpu_online_mask));
  init_completion(&info.completion);
  local_bh_disable();
  int self = smp_processor_id();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu != self) smp_call_function_single(cpu, flow_cache_flush_per_cpu, &info, 0);
  }
  flow_cache_flush_tasklet(reinterpret_cast<unsigned long>(&info));
  local_bh_enable();
  wait_for_completion(&info.completion);
  mutex_unlock(&flow_flush_sem);
}

void flow_cache_flush_deferred() { schedule_work(&flow_cache_flush_work); }

int flow_cache_init_global() {
  flow_cache* fc = &flow_cache_global;
  if (fc->percpu) return 0;
  flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_entry), 0, SLAB_PANIC, nullptr);
  spin_lock_init(&flow_cache_gc_lock);
  mutex_init(&flow_flush_sem);
  INIT_WORK(&flow_cache_gc_work, flow_cache_gc_task);
  INIT_WORK(&flow_cache_flush_work, flow_cache_flush_task);
  fc->hash_shift = 10;
  fc->low_watermark = 2 * static_cast<int>(hash_size(fc));
  fc->high_watermark = 4 * static_cast<int>(hash_size(fc));
  fc->percpu = static_cast<flow_cache_percpu*>(kzalloc(sizeof(flow_cache_percpu) * NR_CPUS, GFP_KERNEL));
  if (!fc->percpu) return -ENOMEM;
  int cpu;
  for_each_online_cpu(cpu) {
    if (flow_cache_cpu_prepare(fc, cpu)) {
      for (int i = 0; i < NR_CPUS; ++i) kfree(fc->percpu[i].hash_table);
      kfree(fc->percpu);
      fc->percpu = nullptr;
      return -ENOMEM;
    }
  }
  fc->hotcpu_notifier.notifier_call = flow_cache_cpu;
  setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, reinterpret_cast<unsigned long>(fc));
  fc->rnd_timer.expires = jiffies + RESEED_INTERVAL;
  add_timer(&fc->rnd_timer);
  return 0;
}
device_initcall(flow_cache_init_global);

}  // namespace zelvo
