// Softirq requests sent to the other CPU or kept here, and hrtimers whose
// expiry runs in softirq context through a tasklet.
#include "sched/ktest_cpu1.h"
#include "ktest_borrowed_softirq.h"

#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {
namespace {

// Borrowed for the test: the handler it had, if networking was set up
// before, is put back at the end.
constexpr int TEST_SOFTIRQ = NET_RX_SOFTIRQ;

struct request {
  call_single_data cp;
  int ran_on;  // -1 until its softirq took it
};

// Takes this CPU's requests, as a client's handler does.
void take_requests(softirq_action*) {
  list_head* head = &softirq_work_list[smp_processor_id()][TEST_SOFTIRQ];
  u32 flags = arch_local_irq_save();
  while (!list_empty(head)) {
    request* r = container_of(head->next, request, cp.list);
    list_del_init(&r->cp.list);
    __atomic_store_n(&r->ran_on, smp_processor_id(), __ATOMIC_RELEASE);
  }
  arch_local_irq_restore(flags);
}

int wait_for(const request& r) {
  for (int i = 0; i < 1000000 && __atomic_load_n(&r.ran_on, __ATOMIC_ACQUIRE) < 0; ++i) checkpoint();
  return __atomic_load_n(&r.ran_on, __ATOMIC_ACQUIRE);
}

KTEST(softirq_remote, requests_run_on_the_cpu_they_were_sent_to) {
  ktest::borrowed_softirq borrowed(TEST_SOFTIRQ, take_requests);
  ktest::with_cpu1([] {
    static request there, here;
    there = {{}, -1};
    here = {{}, -1};
    send_remote_softirq(&there.cp, 1, TEST_SOFTIRQ);
    KEXPECT_EQ(wait_for(there), 1);
    KEXPECT_EQ(there.cp.priv, static_cast<u32>(TEST_SOFTIRQ));
    // To this CPU: queued and raised here, run at the next softirq pass.
    send_remote_softirq(&here.cp, 0, TEST_SOFTIRQ);
    KEXPECT(local_softirq_pending() & (1u << TEST_SOFTIRQ));
    do_softirq();
    KEXPECT_EQ(here.ran_on, 0);
  });
  // To an offline CPU: kept here.
  static request offline;
  offline = {{}, -1};
  send_remote_softirq(&offline.cp, 1, TEST_SOFTIRQ);
  do_softirq();
  KEXPECT_EQ(offline.ran_on, 0);
}

}  // namespace
}  // namespace zelvo
