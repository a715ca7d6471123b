// The handlers of the file-system counters under /proc/sys/fs: each fills
// its record from the live counts, then shows it like any integer row.
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int get_nr_inodes_unused();

// The unsigned-long rows of the file table: the values are host longs here,
// the rows' text and bounds are the board's 32-bit words.
int proc_do_file_longs(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  auto* values = static_cast<unsigned long*>(table->data);
  u32 words[3];
  size_t n = static_cast<size_t>(table->maxlen) / sizeof(unsigned long);
  if (n > 3) n = 3;
  for (size_t i = 0; i < n; ++i) words[i] = static_cast<u32>(values[i]);
  ctl_table row = *table;
  row.data = words;
  row.maxlen = static_cast<int>(n * sizeof(u32));
  int ret = proc_doulongvec_minmax(&row, write, buffer, lenp, ppos);
  if (write && !ret)
    for (size_t i = 0; i < n; ++i) values[i] = words[i];
  return ret;
}

int proc_nr_files(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
  return proc_do_file_longs(table, write, buffer, lenp, ppos);
}

int proc_nr_inodes(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  inodes_stat.nr_inodes = get_nr_inodes();
  inodes_stat.nr_unused = get_nr_inodes_unused();
  return proc_dointvec(table, write, buffer, lenp, ppos);
}

int proc_nr_dentry(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  dentry_stat.nr_dentry = get_nr_dentry();
  return proc_dointvec(table, write, buffer, lenp, ppos);
}

}  // namespace zelvo
