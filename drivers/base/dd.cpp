// Probes in progress: the count that the root mount waits on. Binding
// drivers to devices raises it around each probe once the bus code probes;
// until then it stays 0 and the waits return at once.
#include <asm/atomic.h>
#include <zelvo/async.h>
#include <zelvo/device_probe.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

atomic_t probe_count;
waitqueue_head probe_waitqueue;

int probe_waitqueue_init() {
  init_waitqueue_head(&probe_waitqueue);
  return 0;
}
core_initcall(probe_waitqueue_init);

}  // namespace

void wait_for_device_probe() {
  wait_event(&probe_waitqueue, [] { return atomic_read(&probe_count) == 0; });
  async_synchronize_full();
}

int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }

}  // namespace zelvo
