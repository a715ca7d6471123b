// /proc/loadavg: the three load averages with two decimals, the runnable
// and total thread counts, and the last process ID of the reader's
// namespace.
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(seq_file* m, void*) {
  unsigned long avnrun[3];
  // Rounds the second decimal: 10/2048 is about half of 1/100.
  get_avenrun(avnrun, FIXED_1 / 200, 0);
  seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
             load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
             static_cast<long>(nr_running()), nr_threads, task_active_pid_ns(get_current())->last_pid);
  return 0;
}

int loadavg_proc_open(inode*, file* f) { return single_open(f, loadavg_proc_show, nullptr); }

const file_operations loadavg_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = loadavg_proc_open, .release = single_release};

}  // namespace

int proc_loadavg_init() {
  proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
  return 0;
}
device_initcall(proc_loadavg_init);

}  // namespace zelvo
