// /proc/cmdline: the boot command line as the kernel saved it.
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

int cmdline_proc_show(seq_file* m, void*) {
  seq_printf(m, "%s\n", saved_command_line);
  return 0;
}

int cmdline_proc_open(inode*, file* f) { return single_open(f, cmdline_proc_show, nullptr); }

const file_operations cmdline_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = cmdline_proc_open, .release = single_release};

}  // namespace

int proc_cmdline_init() {
  proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
  return 0;
}
device_initcall(proc_cmdline_init);

}  // namespace zelvo
