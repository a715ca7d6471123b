// The handlers of the file-system counters under /proc/sys/fs: each fills
// its record from the live counts, then shows it like any integer row.
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int get_nr_inodes_unused();

int proc_nr_files(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
  return proc_doulongvec_kernel_minmax(table, write, buffer, lenp, ppos);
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
