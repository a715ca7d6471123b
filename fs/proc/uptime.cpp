// /proc/uptime: the time since boot and the idle time of all CPUs together, in seconds.
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/cpumask.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include "internal.h"

namespace zelvo {

namespace {

constexpr u64 NS_PER_JIFFY = 1000000;
constexpr u64 NS_PER_HUNDREDTH = 10000000;
constexpr u64 NS_PER_S = 1000000000;

int uptime_proc_show(seq_file* m, void*) {
  timespec uptime;
  get_monotonic_boottime(&uptime);
  u64 idle = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) idle += kcpustat_cpu(cpu)->cpustat[CPUSTAT_IDLE];
  u64 idle_ns = idle * NS_PER_JIFFY;
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(uptime.tv_sec),
             static_cast<unsigned long>(static_cast<u64>(uptime.tv_nsec) / NS_PER_HUNDREDTH),
             static_cast<unsigned long>(idle_ns / NS_PER_S),
             static_cast<unsigned long>(idle_ns % NS_PER_S / NS_PER_HUNDREDTH));
  return 0;
}

int uptime_proc_open(inode*, file* f) { return single_open(f, uptime_proc_show, nullptr); }

const file_operations uptime_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = uptime_proc_open, .release = single_release};

}  // namespace

int proc_uptime_init() {
  proc_create("uptime", 0, nullptr, &uptime_proc_fops);
  return 0;
}
device_initcall(proc_uptime_init);

}  // namespace zelvo
