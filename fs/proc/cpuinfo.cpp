// /proc/cpuinfo: the architecture's record of each processor.
#include <asm/proc.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>

#include "internal.h"

namespace zelvo {

namespace {

int cpuinfo_open(inode*, file* f) { return seq_open(f, &cpuinfo_op); }

const file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = cpuinfo_open, .release = seq_release};

}  // namespace

int proc_cpuinfo_init() {
  proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
  return 0;
}
device_initcall(proc_cpuinfo_init);

}  // namespace zelvo
