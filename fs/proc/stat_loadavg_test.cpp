// /proc/loadavg and /proc/stat: the fixed formats around the live
// counters, with the load rounding and the column order of CPU times.
#include <zelvo/irq.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_proc.h"

namespace zelvo {
namespace {

proc_dir_entry* fixed_file(const char* name, int (*init)()) {
  ktest::proc_mnt();
  for (int tries = 0; tries < 2; ++tries) {
    for (proc_dir_entry* de = proc_root.subdir; de; de = de->next)
      if (!strcmp(de->name, name)) return de;
    init();
  }
  return nullptr;
}

struct text_buffer {
  static constexpr size_t SIZE = 4096;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  ~text_buffer() { kfree(text); }
  ssize_t read(proc_dir_entry* de) {
    ktest::proc_open_file o(de);
    memset(text, 0, SIZE);
    return o.open_result ? o.open_result : o.read(text, SIZE - 1);
  }
};

KTEST(proc_stat_files, loadavg_rounds_to_two_decimals) {
  proc_dir_entry* de = fixed_file("loadavg", proc_loadavg_init);
  KASSERT(de != nullptr);
  u32 saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
  avenrun[0] = 3072;         // 1.5
  avenrun[1] = 0;
  avenrun[2] = 3 * 2048 - 9;  // 2.9956, rounded up
  text_buffer tb;
  ssize_t n = tb.read(de);
  avenrun[0] = saved[0], avenrun[1] = saved[1], avenrun[2] = saved[2];
  KASSERT(n > 0);
  KEXPECT(!strncmp(tb.text, "1.50 0.00 3.00 ", 15));
  char tail[48];
  snprintf(tail, sizeof(tail), "/%d ", nr_threads);
  KEXPECT(strstr(tb.text, tail) != nullptr);
  KEXPECT_EQ(tb.text[n - 1], '\n');
}

// The number of blank-separated fields of the line starting with key.
int fields(const char* text, const char* key) {
  const char* line = strstr(text, key);
  if (!line) return -1;
  int count = 0;
  if (*line == '\n') ++line;
  for (const char* c = line; *c && *c != '\n'; ++c) count += *c == ' ';
  return count;
}

KTEST(proc_stat_files, stat_lists_times_in_column_order_and_every_counter) {
  proc_dir_entry* de = fixed_file("stat", proc_stat_init);
  KASSERT(de != nullptr);
  kernel_cpustat* k = kcpustat_cpu(0);
  kernel_cpustat saved = *k;
  // Jiffies values that show the column each counter lands in.
  const cpu_usage_stat order[] = {CPUSTAT_USER, CPUSTAT_NICE,  CPUSTAT_SYSTEM, CPUSTAT_IDLE,  CPUSTAT_IOWAIT,
                                  CPUSTAT_IRQ,  CPUSTAT_SOFTIRQ, CPUSTAT_STEAL, CPUSTAT_GUEST, CPUSTAT_GUEST_NICE};
  char expected[256] = "cpu0";
  for (int i = 0; i < 10; ++i) {
    k->cpustat[order[i]] = static_cast<u64>(HZ) * (i + 1);
    size_t len = strlen(expected);
    snprintf(expected + len, sizeof(expected) - len, " %llu",
             static_cast<unsigned long long>(jiffies_64_to_clock_t(static_cast<u64>(HZ) * (i + 1))));
  }
  strlcat(expected, "\n", sizeof(expected));
  text_buffer tb;
  ssize_t n = tb.read(de);
  *k = saved;
  KASSERT(n > 0);
  KEXPECT(!strncmp(tb.text, "cpu  ", 5));
  KEXPECT_EQ(fields(tb.text, "cpu "), 11);  // the label's blank and ten values
  KEXPECT(strstr(tb.text, expected) != nullptr);
  KEXPECT_EQ(fields(tb.text, "\nintr "), 1 + nr_irqs);
  const char* keys[] = {"\nctxt ", "\nbtime ", "\nprocesses ", "\nprocs_running ", "\nprocs_blocked "};
  for (const char* key : keys) KEXPECT_EQ(fields(tb.text, key), 1);
  KEXPECT_EQ(fields(tb.text, "\nsoftirq "), 11);
  KEXPECT_EQ(tb.text[n - 1], '\n');
}

}  // namespace
}  // namespace zelvo
