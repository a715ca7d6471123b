// Quality-of-service requests: the aggregates of minimum and maximum
// classes, the notifier on changes, the timed return to the default, misuse
// warnings, and flag sets.
#include <zelvo/ktest.h>
#include <zelvo/panic.h>
#include <zelvo/pm_qos.h>

#include "../printk/log_capture.h"

namespace zelvo {
namespace {

s32 notified[8];
int n_notified;

int record_change(notifier_block*, u32 value, void*) {
  if (n_notified < 8) notified[n_notified] = static_cast<s32>(value);
  n_notified++;
  return 0;
}

KTEST(pm_qos, aggregates_follow_the_requests_and_notify_changes) {
  notifier_block nb = {record_change, nullptr, 0};
  n_notified = 0;
  KEXPECT_EQ(pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  struct pm_qos_request a{}, b{};
  pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 50);
  pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, 100);
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 50);
  pm_qos_update_request(&b, 100);  // unchanged: no notification
  pm_qos_remove_request(&a);
  KEXPECT(!pm_qos_request_active(&a));
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 100);
  pm_qos_update_request(&b, PM_QOS_DEFAULT_VALUE);
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  pm_qos_remove_request(&b);
  KEXPECT_EQ(n_notified, 3);
  KEXPECT_EQ(notified[0], 50);
  KEXPECT_EQ(notified[1], 100);
  KEXPECT_EQ(notified[2], 2000000000);
  KEXPECT_EQ(pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);

  // Throughput takes the largest request.
  pm_qos_add_request(&a, PM_QOS_NETWORK_THROUGHPUT, 10);
  pm_qos_add_request(&b, PM_QOS_NETWORK_THROUGHPUT, 30);
  KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 30);
  pm_qos_remove_request(&b);
  KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 10);
  pm_qos_remove_request(&a);
  KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);
}

KTEST(pm_qos, a_timed_request_returns_to_the_default_when_its_work_runs) {
  notifier_block nb = {record_change, nullptr, 0};
  n_notified = 0;
  pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &nb);
  struct pm_qos_request r{};
  pm_qos_add_request(&r, PM_QOS_NETWORK_LATENCY, PM_QOS_DEFAULT_VALUE);
  KEXPECT_EQ(r.node.prio, 2000000000);
  pm_qos_update_request(&r, 20);
  r.work.work.func(&r.work.work);  // what the timer's work does once it runs
  KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
  KEXPECT(pm_qos_request_active(&r));
  KEXPECT_EQ(n_notified, 2);
  KEXPECT_EQ(notified[0], 20);
  KEXPECT_EQ(notified[1], 2000000000);
  pm_qos_remove_request(&r);
  pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &nb);
}

KTEST(pm_qos, misuse_warns_and_changes_nothing) {
  struct pm_qos_request r{};
  u64 seq = log_capture::mark();
  pm_qos_remove_request(&r);
  pm_qos_update_request(&r, 5);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "pm_qos_remove_request() called for unknown object\n"));
  KEXPECT(log_capture::contains(log, "pm_qos_update_request() called for unknown object\n"));
  KEXPECT(test_taint(TAINT_WARN));
  pm_qos_add_request(&r, PM_QOS_CPU_DMA_LATENCY, 7);
  pm_qos_add_request(&r, PM_QOS_CPU_DMA_LATENCY, 3);  // already added: ignored
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 7);
  pm_qos_remove_request(&r);
  pm_qos_remove_request(&r);
  KEXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  pm_qos_add_request(nullptr, PM_QOS_CPU_DMA_LATENCY, 1);
}

KTEST(pm_qos, flag_sets_or_their_requests) {
  pm_qos_flags set{{&set.list, &set.list}, 0};
  pm_qos_flags_request a{}, b{};
  KEXPECT(pm_qos_update_flags(&set, &a, PM_QOS_ADD_REQ, 1));
  KEXPECT(pm_qos_update_flags(&set, &b, PM_QOS_ADD_REQ, 2));
  KEXPECT_EQ(set.effective_flags, 3);
  KEXPECT(!pm_qos_update_flags(&set, &b, PM_QOS_UPDATE_REQ, 2));
  KEXPECT(pm_qos_update_flags(&set, &a, PM_QOS_UPDATE_REQ, 2));
  KEXPECT_EQ(set.effective_flags, 2);
  KEXPECT(!pm_qos_update_flags(&set, &a, PM_QOS_REMOVE_REQ, 0));
  KEXPECT(pm_qos_update_flags(&set, &b, PM_QOS_REMOVE_REQ, 0));
}

}  // namespace
}  // namespace zelvo
