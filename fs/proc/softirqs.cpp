// /proc/softirqs: the count of each softirq kind on each CPU.
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include "internal.h"

namespace zelvo {

namespace {

int softirqs_proc_show(seq_file* m, void*) {
  seq_puts(m, "                    ");
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) seq_printf(m, "CPU%-8d", cpu);
  for (int i = 0; i < NR_SOFTIRQS; ++i) {
    seq_printf(m, "\n%12s:", softirq_to_name[i]);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) seq_printf(m, " %10u", kstat[cpu].softirqs[i]);
  }
  seq_putc(m, '\n');
  return 0;
}

int softirqs_proc_open(inode*, file* f) { return single_open(f, softirqs_proc_show, nullptr); }

const file_operations softirqs_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = softirqs_proc_open, .release = single_release};

}  // namespace

int proc_softirqs_init() {
  proc_create("softirqs", 0, nullptr, &softirqs_proc_fops);
  return 0;
}
device_initcall(proc_softirqs_init);

}  // namespace zelvo
