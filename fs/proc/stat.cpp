// /proc/stat: CPU time per kind in clock ticks (totals, then each online
// CPU), interrupt counts, context switches, boot time, forks, runnable and
// blocked tasks, and softirq counts per kind.
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

#include "internal.h"

namespace zelvo {

namespace {

// The order of the columns.
constexpr cpu_usage_stat columns[] = {CPUSTAT_USER,   CPUSTAT_NICE,    CPUSTAT_SYSTEM, CPUSTAT_IDLE,
                                      CPUSTAT_IOWAIT, CPUSTAT_IRQ,     CPUSTAT_SOFTIRQ, CPUSTAT_STEAL,
                                      CPUSTAT_GUEST,  CPUSTAT_GUEST_NICE};
constexpr int NR_COLUMNS = sizeof(columns) / sizeof(columns[0]);

void put_times(seq_file* p, const u64* times) {
  for (int i = 0; i < NR_COLUMNS; ++i) seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(times[i]));
  seq_putc(p, '\n');
}

void cpu_times(int cpu, u64* times) {
  const kernel_cpustat* k = kcpustat_cpu(cpu);
  for (int i = 0; i < NR_COLUMNS; ++i) times[i] = k->cpustat[columns[i]];
}

int show_stat(seq_file* p, void*) {
  u64 total[NR_COLUMNS] = {};
  u64 sum = 0, sum_softirq = 0;
  u64 per_softirq[NR_SOFTIRQS] = {};
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    u64 times[NR_COLUMNS];
    cpu_times(cpu, times);
    for (int i = 0; i < NR_COLUMNS; ++i) total[i] += times[i];
    sum += kstat[cpu].irqs_sum;
    for (int j = 0; j < NR_SOFTIRQS; ++j) {
      per_softirq[j] += kstat[cpu].softirqs[j];
      sum_softirq += kstat[cpu].softirqs[j];
    }
  }
  seq_puts(p, "cpu ");
  put_times(p, total);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_online(cpu)) continue;
    u64 times[NR_COLUMNS];
    cpu_times(cpu, times);
    seq_printf(p, "cpu%d", cpu);
    put_times(p, times);
  }
  seq_printf(p, "intr %llu", static_cast<unsigned long long>(sum));
  for (int i = 0; i < nr_irqs; ++i) seq_put_decimal_ull(p, ' ', kstat_irqs(static_cast<unsigned int>(i)));
  timespec boottime;
  getboottime(&boottime);
  seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             static_cast<unsigned long long>(nr_context_switches()), static_cast<unsigned long>(boottime.tv_sec),
             total_forks, nr_running(), nr_iowait());
  seq_printf(p, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
  for (int j = 0; j < NR_SOFTIRQS; ++j) seq_put_decimal_ull(p, ' ', per_softirq[j]);
  seq_putc(p, '\n');
  return 0;
}

// The buffer is sized so that one production normally fits.
int stat_open(inode*, file* f) {
  size_t size = 1024 + 128 * NR_CPUS + 2 * static_cast<size_t>(nr_irqs);
  if (size > KMALLOC_MAX_SIZE) size = KMALLOC_MAX_SIZE;
  char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  int res = single_open(f, show_stat, nullptr);
  if (res) {
    kfree(buf);
    return res;
  }
  auto* m = static_cast<seq_file*>(f->private_data);
  m->buf = buf;
  m->size = static_cast<u32>(ksize(buf));
  return 0;
}

const file_operations proc_stat_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = stat_open, .release = single_release};

}  // namespace

int proc_stat_init() {
  proc_create("stat", 0, nullptr, &proc_stat_operations);
  return 0;
}
device_initcall(proc_stat_init);

}  // namespace zelvo
