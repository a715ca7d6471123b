// /proc/version: the version banner of the running kernel.
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

int version_proc_show(seq_file* m, void*) {
  seq_puts(m, zelvo_banner);
  return 0;
}

int version_proc_open(inode*, file* f) { return single_open(f, version_proc_show, nullptr); }

const file_operations version_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = version_proc_open, .release = single_release};

}  // namespace

int proc_version_init() {
  proc_create("version", 0, nullptr, &version_proc_fops);
  return 0;
}
device_initcall(proc_version_init);

}  // namespace zelvo
