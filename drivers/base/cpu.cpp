// CPU devices: one per present CPU, registered by the architecture.
#include <zelvo/cpu.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {
cpu* cpu_sys_devices[NR_CPUS];
}

int register_cpu(cpu* c, int num) {
  if (num < 0 || num >= NR_CPUS) return -EINVAL;
  if (cpu_sys_devices[num]) return -EEXIST;
  c->node_id = 0;
  memset(&c->dev, 0, sizeof(c->dev));
  cpu_sys_devices[num] = c;
  return 0;
}

cpu* get_cpu_device(int num) { return num >= 0 && num < NR_CPUS ? cpu_sys_devices[num] : nullptr; }

}  // namespace zelvo
