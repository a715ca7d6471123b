// A device's reference count, kept per CPU.
#include <asm/smp_ktest.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice.h>
#include <zelvo/percpu.h>

namespace zelvo {
namespace {

void drop_here(void* dev) { dev_put(static_cast<net_device*>(dev)); }

// References are counted per CPU: one taken on this CPU and dropped on the
// other leaves two counts that cancel, and the device's count is their sum.
KTEST(net_dev_refcnt, references_taken_and_dropped_on_different_cpus_sum_up) {
  net_device* dev = alloc_netdev_mqs(0, "pcpu%d", ether_setup, 1, 1);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(netdev_refcnt_read(dev), 0);
  dev_hold(dev);
  dev_hold(dev);
  KEXPECT_EQ(netdev_refcnt_read(dev), 2);
  smp_ktest::secondary s{};
  KASSERT(smp_ktest::bring_up(&s));
  KEXPECT_EQ(smp_call_function_single(smp_ktest::CPU, drop_here, dev, 1), 0);
  KEXPECT_EQ(*per_cpu_ptr(dev->pcpu_refcnt, smp_ktest::CPU), -1);
  KEXPECT_EQ(netdev_refcnt_read(dev), 1);
  smp_ktest::take_down(&s);
  dev_put(dev);
  KEXPECT_EQ(netdev_refcnt_read(dev), 0);
  free_netdev(dev);
}

}  // namespace
}  // namespace zelvo
