// CPU devices: the "cpu" system subsystem (/sys/devices/system/cpu) with
// the masks of online, possible and present CPUs, one device per CPU, and
// each online CPU's topology files.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu"};

// CPUs that exist beyond the supported ids; nothing here sets it.
int total_cpus;

namespace {

device* cpu_sys_devices[NR_CPUS];

struct cpu_attr {
  device_attribute attr;
  const cpumask* const* map;
};

long show_cpus_attr(device*, device_attribute* attr, char* buf) {
  auto* ca = container_of(attr, cpu_attr, attr);
  int n = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, (*ca->map)->bits, nr_cpu_ids);
  buf[n++] = '\n';
  buf[n] = '\0';
  return n;
}

long print_cpus_kernel_max(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", NR_CPUS - 1); }

long print_cpus_offline(device*, device_attribute*, char* buf) {
  cpumask offline;
  for (u32 i = 0; i < sizeof(offline.bits) / sizeof(offline.bits[0]); i++)
    offline.bits[i] = cpu_possible_mask->bits[i] & ~cpu_online_mask->bits[i];
  int n = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, offline.bits, nr_cpu_ids);
  if (total_cpus && nr_cpu_ids < total_cpus) {
    if (n) buf[n++] = ',';
    if (nr_cpu_ids == total_cpus - 1)
      n += snprintf(&buf[n], PAGE_SIZE - n - 2, "%d", nr_cpu_ids);
    else
      n += snprintf(&buf[n], PAGE_SIZE - n - 2, "%d-%d", nr_cpu_ids, total_cpus - 1);
  }
  n += snprintf(&buf[n], PAGE_SIZE - n, "\n");
  return n;
}

cpu_attr cpu_attrs[] = {
    {{{"online", 0444}, show_cpus_attr, nullptr}, &cpu_online_mask},
    {{{"possible", 0444}, show_cpus_attr, nullptr}, &cpu_possible_mask},
    {{{"present", 0444}, show_cpus_attr, nullptr}, &cpu_present_mask},
};
device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, print_cpus_kernel_max, nullptr};
device_attribute dev_attr_offline = {{"offline", 0444}, print_cpus_offline, nullptr};

attribute* cpu_root_attrs[] = {
    &cpu_attrs[0].attr.attr, &cpu_attrs[1].attr.attr, &cpu_attrs[2].attr.attr,
    &dev_attr_kernel_max.attr, &dev_attr_offline.attr, nullptr,
};
attribute_group cpu_root_attr_group = {nullptr, nullptr, cpu_root_attrs};
const attribute_group* cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

void cpu_device_release(device*) {}

// ---- Topology ----------------------------------------------------------------------

long show_physical_package_id(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", -1); }
long show_core_id(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", 0); }

// The mask holding only this CPU, as a hexadecimal mask or as a list.
long show_cpumap(bool list, device* dev, char* buf) {
  cpumask self = {};
  self.bits[dev->id / 32] = 1u << (dev->id % 32);
  long room = static_cast<long>(PAGE_SIZE) - 2;
  if (room < 2) return 0;
  int n = list ? bitmap_scnlistprintf(buf, static_cast<unsigned>(room), self.bits, nr_cpu_ids)
               : bitmap_scnprintf(buf, static_cast<unsigned>(room), self.bits, nr_cpu_ids);
  buf[n++] = '\n';
  buf[n] = '\0';
  return n;
}
long show_siblings(device* dev, device_attribute*, char* buf) { return show_cpumap(false, dev, buf); }
long show_siblings_list(device* dev, device_attribute*, char* buf) { return show_cpumap(true, dev, buf); }

device_attribute topology_attrs[] = {
    {{"physical_package_id", 0444}, show_physical_package_id, nullptr},
    {{"core_id", 0444}, show_core_id, nullptr},
    {{"thread_siblings", 0444}, show_siblings, nullptr},
    {{"thread_siblings_list", 0444}, show_siblings_list, nullptr},
    {{"core_siblings", 0444}, show_siblings, nullptr},
    {{"core_siblings_list", 0444}, show_siblings_list, nullptr},
};
attribute* topology_attr_list[] = {
    &topology_attrs[0].attr, &topology_attrs[1].attr, &topology_attrs[2].attr,
    &topology_attrs[3].attr, &topology_attrs[4].attr, &topology_attrs[5].attr, nullptr,
};
attribute_group topology_attr_group = {"topology", nullptr, topology_attr_list};

}  // namespace

int topology_sysfs_init() {
  int cpu;
  for_each_online_cpu(cpu) {
    device* dev = get_cpu_device(cpu);
    if (!dev) continue;
    int rc = sysfs_create_group(&dev->kobj, &topology_attr_group);
    if (rc) return rc;
  }
  return 0;
}
device_initcall(topology_sysfs_init);

int register_cpu(cpu* c, int num) {
  if (num < 0 || num >= NR_CPUS) return -EINVAL;
  // A CPU registered already keeps its device: zeroing it would corrupt
  // a device in use.
  if (cpu_sys_devices[num]) return -EEXIST;
  c->node_id = 0;
  memset(&c->dev, 0, sizeof(c->dev));
  c->dev.bus = &cpu_subsys;
  c->dev.id = static_cast<u32>(num);
  c->dev.release = cpu_device_release;
  int error = device_register(&c->dev);
  if (!error) cpu_sys_devices[num] = &c->dev;
  return error;
}

device* get_cpu_device(int num) {
  if (num < 0 || num >= nr_cpu_ids || num >= NR_CPUS || !cpu_possible(num)) return nullptr;
  return cpu_sys_devices[num];
}

bool cpu_is_hotpluggable(int num) {
  device* dev = get_cpu_device(num);
  return dev && container_of(dev, cpu, dev)->hotpluggable;
}

void cpu_dev_init() {
  if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups)) panic("Failed to register CPU subsystem");
}

}  // namespace zelvo
