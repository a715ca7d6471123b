// Asynchronous function calls. Each call gets the next cookie and runs on
// the unbound system workqueue; the pending entries of each domain (and of
// all registered domains together) are kept in cookie order, so every call
// before cookie C has finished exactly when the lowest pending cookie is at
// least C.
#include <zelvo/async.h>

#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/ktime.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

#include "workqueue_internal.h"

#include <asm/atomic.h>

namespace zelvo {

namespace {

// Marks a task that queued an asynchronous call (the module loader asks).
constexpr u32 TASK_F_USED_ASYNC_FLAG = 0x4000;
constexpr int MAX_WORK = 32768;

struct async_entry {
  list_head domain_list;
  list_head global_list;
  work_struct work;
  async_cookie_t cookie;
  async_func_t func;
  void* data;
  async_domain* domain;
};

async_cookie_t next_cookie = 1;
list_head async_global_pending = {&async_global_pending, &async_global_pending};
spinlock async_lock;
atomic_t entry_count;
waitqueue_head async_done = {{}, {&async_done.task_list, &async_done.task_list}};

bool boot_debug() { return initcall_debug && system_state == SYSTEM_BOOTING; }

async_cookie_t lowest_in_progress(async_domain* domain) {
  list_head* pending = domain ? &domain->domain : &async_global_pending;
  async_cookie_t ret = ASYNC_COOKIE_MAX;
  u32 flags = spin_lock_irqsave(&async_lock);
  if (!list_empty(pending)) {
    ret = domain ? list_entry(pending->next, async_entry, domain_list)->cookie
                 : list_entry(pending->next, async_entry, global_list)->cookie;
  }
  spin_unlock_irqrestore(&async_lock, flags);
  return ret;
}

void async_run_entry_fn(work_struct* work) {
  async_entry* entry = container_of(work, async_entry, work);
  s64 start = 0;
  if (boot_debug()) {
    printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", static_cast<long long>(entry->cookie),
           reinterpret_cast<void*>(entry->func), get_current()->pid);
    start = ktime_to_ns(ktime_get());
  }
  entry->func(entry->data, entry->cookie);
  if (boot_debug()) {
    s64 delta = ktime_to_ns(ktime_get()) - start;
    printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n", static_cast<long long>(entry->cookie),
           reinterpret_cast<void*>(entry->func), static_cast<long long>(delta >> 10));
  }
  u32 flags = spin_lock_irqsave(&async_lock);
  list_del_init(&entry->domain_list);
  list_del_init(&entry->global_list);
  kfree(entry);
  atomic_dec_return(&entry_count);
  spin_unlock_irqrestore(&async_lock, flags);
  wake_up_all(&async_done);
}

async_cookie_t __async_schedule(async_func_t func, void* data, async_domain* domain) {
  async_entry* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
  if (!entry || atomic_read(&entry_count) > MAX_WORK) {
    // Short of memory or of room: run it here and now instead of failing.
    kfree(entry);
    u32 flags = spin_lock_irqsave(&async_lock);
    async_cookie_t cookie = next_cookie++;
    spin_unlock_irqrestore(&async_lock, flags);
    func(data, cookie);
    return cookie;
  }
  INIT_LIST_HEAD(&entry->domain_list);
  INIT_LIST_HEAD(&entry->global_list);
  INIT_WORK(&entry->work, async_run_entry_fn);
  entry->func = func;
  entry->data = data;
  entry->domain = domain;
  u32 flags = spin_lock_irqsave(&async_lock);
  async_cookie_t cookie = entry->cookie = next_cookie++;
  list_add_tail(&entry->domain_list, &domain->domain);
  if (domain->registered) list_add_tail(&entry->global_list, &async_global_pending);
  atomic_inc(&entry_count);
  spin_unlock_irqrestore(&async_lock, flags);
  get_current()->flags |= TASK_F_USED_ASYNC_FLAG;
  queue_work(system_unbound_wq, &entry->work);
  return cookie;
}

}  // namespace

async_domain async_dfl_domain = {{&async_dfl_domain.node, &async_dfl_domain.node},
                                 {&async_dfl_domain.domain, &async_dfl_domain.domain},
                                 1};

async_cookie_t async_schedule(async_func_t func, void* data) {
  return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain) {
  return __async_schedule(func, data, domain);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain* domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain) {
  s64 start = 0;
  if (boot_debug()) {
    printk(KERN_DEBUG "async_waiting @ %i\n", get_current()->pid);
    start = ktime_to_ns(ktime_get());
  }
  wait_event(&async_done, [&] { return lowest_in_progress(domain) >= cookie; });
  if (boot_debug()) {
    s64 delta = ktime_to_ns(ktime_get()) - start;
    printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", get_current()->pid,
           static_cast<long long>(delta >> 10));
  }
}

void async_unregister_domain(async_domain* domain) {
  u32 flags = spin_lock_irqsave(&async_lock);
  WARN_ON(!domain->registered || !list_empty(&domain->domain));
  domain->registered = 0;
  spin_unlock_irqrestore(&async_lock, flags);
}

bool current_is_async() {
  worker* w = current_wq_worker();
  return w && w->current_func == async_run_entry_fn;
}

}  // namespace zelvo
