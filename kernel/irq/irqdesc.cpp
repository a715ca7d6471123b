// The table of interrupt descriptors, the allocation of interrupt numbers,
// the per-CPU statistics and the locked access the setters use.
#include <asm/bitops.h>
#include <zelvo/racy.h>
#include <zelvo/mutex.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "internals.h"

namespace zelvo {

int nr_irqs = NR_IRQS;
irq_desc irq_desc_table[NR_IRQS];
kernel_stat kstat[NR_CPUS];
cpumask irq_default_affinity;
mutex sparse_irq_lock;

namespace {

u32 allocated_irqs[BITS_TO_LONGS(NR_IRQS)];

void set_all_cpus(cpumask* m) {
  memset(m, 0, sizeof(*m));
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) m->bits[cpu / 32] |= 1u << (cpu % 32);
}

// The first run of cnt free numbers at or after start, or a value past
// nr_irqs when the run would not fit.
u32 find_free_run(u32 start, u32 cnt) {
  return bitmap_find_next_zero_area(allocated_irqs, static_cast<u32>(nr_irqs), start, cnt, 0);
}

}  // namespace

void desc_set_defaults(unsigned int irq, irq_desc* desc, int node, module* owner) {
  desc->irq_data.irq = irq;
  desc->irq_data.chip = &no_irq_chip;
  desc->irq_data.chip_data = nullptr;
  desc->irq_data.handler_data = nullptr;
  desc->irq_data.msi_desc = nullptr;
  desc->irq_data.node = node;
  desc->settings &= ~IRQ_SETTINGS_MODIFIABLE;
  desc->irq_data.state |= IRQ_STATE_DISABLED;
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->count = 0;
  desc->unhandled = 0;
  desc->name = nullptr;
  desc->owner = owner;
  if (desc->per_cpu_counts) {
    int cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(desc->per_cpu_counts, cpu) = 0;
  }
  desc->irq_data.affinity = irq_default_affinity;
}

int arch_probe_nr_irqs() { return 0; }
int arch_early_irq_init() { return 0; }

int early_irq_init() {
  set_all_cpus(&irq_default_affinity);
  printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
  for (int i = 0; i < NR_IRQS; ++i) {
    irq_desc* desc = &irq_desc_table[i];
    if (!desc->per_cpu_counts) desc->per_cpu_counts = static_cast<u32*>(__alloc_percpu(sizeof(u32), sizeof(u32)));
    spin_lock_init(&desc->lock);
    desc_set_defaults(static_cast<unsigned int>(i), desc, 0, nullptr);
  }
  return arch_early_irq_init();
}

irq_desc* irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc_table[irq] : nullptr; }

irq_data* irq_get_irq_data(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

int generic_handle_irq(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  generic_handle_irq_desc(irq, desc);
  return 0;
}

// ---- Number allocation --------------------------------------------------------

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    if (from > static_cast<unsigned int>(irq)) return -EINVAL;
    from = static_cast<unsigned int>(irq);
  }
  mutex_lock(&sparse_irq_lock);
  u32 start = find_free_run(from, cnt);
  int ret;
  if (irq >= 0 && start != static_cast<u32>(irq)) {
    ret = -EEXIST;
  } else if (start + cnt > static_cast<u32>(nr_irqs)) {
    ret = -ENOMEM;
  } else {
    bitmap_set(allocated_irqs, static_cast<int>(start), static_cast<int>(cnt));
    ret = static_cast<int>(start);
  }
  mutex_unlock(&sparse_irq_lock);
  if (ret < 0) return ret;
  for (u32 i = 0; i < cnt; ++i) irq_desc_table[start + i].owner = owner;
  return ret;
}

int irq_reserve_irqs(unsigned int from, unsigned int cnt) {
  if (!cnt || from + cnt > static_cast<unsigned int>(nr_irqs)) return -EINVAL;
  mutex_lock(&sparse_irq_lock);
  u32 start = find_free_run(from, cnt);
  int ret = -EEXIST;
  if (start == from) {
    bitmap_set(allocated_irqs, static_cast<int>(from), static_cast<int>(cnt));
    ret = 0;
  }
  mutex_unlock(&sparse_irq_lock);
  return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  if (from >= static_cast<unsigned int>(nr_irqs) || from + cnt > static_cast<unsigned int>(nr_irqs)) return;
  for (unsigned int i = 0; i < cnt; ++i) dynamic_irq_cleanup(from + i);
  mutex_lock(&sparse_irq_lock);
  bitmap_clear(allocated_irqs, static_cast<int>(from), static_cast<int>(cnt));
  mutex_unlock(&sparse_irq_lock);
}

unsigned int irq_get_next_irq(unsigned int offset) {
  return find_next_bit(allocated_irqs, static_cast<u32>(nr_irqs), offset);
}

void dynamic_irq_cleanup(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  u32 flags = spin_lock_irqsave(&desc->lock);
  desc_set_defaults(irq, desc, desc->irq_data.node, nullptr);
  spin_unlock_irqrestore(&desc->lock, flags);
}

// ---- Locked access --------------------------------------------------------------

void chip_bus_lock(irq_desc* desc) {
  if (desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(irq_desc* desc) {
  if (desc->irq_data.chip->irq_bus_sync_unlock) desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

irq_desc* __irq_get_desc_lock(unsigned int irq, u32* flags, bool bus, u32 check) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
    bool want_percpu = check & 2;
    if (settings_has(desc, IRQ_PERCPU_DEVID) != want_percpu) return nullptr;
  }
  if (bus) chip_bus_lock(desc);
  *flags = spin_lock_irqsave(&desc->lock);
  return desc;
}

void __irq_put_desc_unlock(irq_desc* desc, u32 flags, bool bus) {
  spin_unlock_irqrestore(&desc->lock, flags);
  if (bus) chip_bus_sync_unlock(desc);
}

// ---- Statistics -------------------------------------------------------------------

void kstat_incr_irqs_this_cpu(unsigned int, irq_desc* desc) {
  int cpu = smp_processor_id();
  ++*per_cpu_ptr(desc->per_cpu_counts, cpu);
  ++kstat[cpu].irqs_sum;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
  irq_desc* desc = irq_to_desc(irq);
  return desc && desc->per_cpu_counts ? racy_read(*per_cpu_ptr(desc->per_cpu_counts, cpu)) : 0;  // a statistic
}

unsigned int kstat_irqs(unsigned int irq) {
  unsigned int sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += kstat_irqs_cpu(irq, cpu);
  return sum;
}

}  // namespace zelvo
