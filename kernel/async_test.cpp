// Asynchronous calls driven without worker threads: the test plays the
// unbound pool's worker and runs the queued calls one by one.
#include <zelvo/async.h>

#include <zelvo/ktest.h>
#include <zelvo/sched.h>

#include "sched/sched_test_util.h"
#include "workqueue_internal.h"

namespace zelvo {

namespace {

async_cookie_t seen[8];
int n_seen;

void record_call(void*, async_cookie_t cookie) { seen[n_seen++] = cookie; }

// Runs the first queued item of the unbound pool, as its worker would.
bool run_one_unbound() {
  worker_pool* pool = std_worker_pool(WORK_CPU_UNBOUND, false);
  worker w{};
  INIT_LIST_HEAD(&w.entry);
  INIT_HLIST_NODE(&w.hentry);
  INIT_LIST_HEAD(&w.scheduled);
  w.pool = pool;
  w.task = get_current();
  w.flags = WORKER_PREP | WORKER_UNBOUND;
  spin_lock_irq(&pool->lock);
  bool any = !list_empty(&pool->worklist);
  if (any) process_one_work(&w, list_entry(pool->worklist.next, work_struct, entry));
  spin_unlock_irq(&pool->lock);
  return any;
}

// The unbound system workqueue, as start-up makes it.
struct async_fixture {
  workqueue* saved = system_unbound_wq;
  async_fixture() {
    sched_test::setup();
    idr_init_cache();
    init_worker_pools();
    system_unbound_wq = alloc_workqueue("events_unbound", WQF_UNBOUND, WQ_MAX_ACTIVE);
    n_seen = 0;
  }
  ~async_fixture() {
    while (run_one_unbound()) {
    }
    destroy_workqueue(system_unbound_wq);
    system_unbound_wq = saved;
  }
};

}  // namespace

KTEST(async, cookies_grow_and_waits_see_only_lower_cookies) {
  async_fixture f;
  async_cookie_t a = async_schedule(record_call, nullptr);
  async_cookie_t b = async_schedule(record_call, nullptr);
  KEXPECT_EQ(b, a + 1);
  KEXPECT(get_current()->flags & 0x4000);  // the caller is marked as using async calls
  KEXPECT(run_one_unbound());
  KEXPECT_EQ(n_seen, 1);
  KEXPECT_EQ(seen[0], a);
  // Everything below b has finished although b itself is still pending.
  async_synchronize_cookie(b);
  KEXPECT_EQ(n_seen, 1);
  KEXPECT(run_one_unbound());
  async_synchronize_full();
  KEXPECT_EQ(seen[1], b);
}

KTEST(async, unregistered_domains_are_not_waited_for_by_full) {
  async_fixture f;
  async_domain quiet;
  ASYNC_DOMAIN_INIT(&quiet, false);
  async_cookie_t c = async_schedule_domain(record_call, nullptr, &quiet);
  async_synchronize_full();  // returns: the domain does not count
  KEXPECT_EQ(n_seen, 0);
  async_synchronize_cookie(c + 1);  // the default domain has nothing pending
  KEXPECT(run_one_unbound());
  async_synchronize_full_domain(&quiet);
  KEXPECT_EQ(n_seen, 1);
  KEXPECT(!current_is_async());

  // Unregistering a domain with pending calls warns and unregisters it.
  async_domain busy;
  ASYNC_DOMAIN_INIT(&busy, true);
  async_schedule_domain(record_call, nullptr, &busy);
  async_unregister_domain(&busy);
  KEXPECT(!busy.registered);
  KEXPECT(run_one_unbound());
  async_synchronize_full();
  KEXPECT_EQ(n_seen, 2);
}

}  // namespace zelvo
