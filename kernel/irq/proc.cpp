// The rows of /proc/interrupts: a header of the online CPUs, one line per
// interrupt that has handlers or was taken, and the architecture's summary.
#include <asm/irq.h>
#include <zelvo/cpumask.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/seq_file.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

int column_width() {
  if (nr_irqs < 1000) return 3;
  int limit = 10000;
  for (int d = 4; d <= 9; ++d, limit *= 10)
    if (nr_irqs < limit) return d;
  return 10;
}

void show_header(seq_file* p, int prec) {
  seq_printf(p, "%*s", prec + 8, "");
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_online(cpu)) seq_printf(p, "CPU%-8d", cpu);
  seq_putc(p, '\n');
}

void show_line(seq_file* p, int prec, int i, irq_desc* desc) {
  u32 flags = spin_lock_irqsave(&desc->lock);
  unsigned int any = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_online(cpu)) any |= kstat_irqs_cpu(static_cast<unsigned int>(i), cpu);
  irqaction* action = desc->action;
  if (action || any) {
    seq_printf(p, "%*d: ", prec, i);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu)
      if (cpu_online(cpu)) seq_printf(p, "%10u ", kstat_irqs_cpu(static_cast<unsigned int>(i), cpu));
    irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_print_chip)
      chip->irq_print_chip(&desc->irq_data, p);
    else
      seq_printf(p, " %8s", chip->name ? chip->name : "-");
    if (desc->name) seq_printf(p, "-%-8s", desc->name);
    if (action) {
      seq_printf(p, "  %s", action->name);
      for (action = action->next; action; action = action->next) seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
  }
  spin_unlock_irqrestore(&desc->lock, flags);
}

}  // namespace

int show_interrupts(seq_file* p, void* v) {
  int i = *static_cast<s64*>(v) > nr_irqs ? nr_irqs + 1 : static_cast<int>(*static_cast<s64*>(v));
  int prec = column_width();
  if (i > nr_irqs) return 0;
  if (i == nr_irqs) return arch_show_interrupts(p, prec);
  if (i == 0) show_header(p, prec);
  irq_desc* desc = irq_to_desc(static_cast<unsigned int>(i));
  if (desc) show_line(p, prec, i, desc);
  return 0;
}

}  // namespace zelvo
