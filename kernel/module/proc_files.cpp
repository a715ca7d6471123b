// The files /proc/modules and /proc/kallsyms over their sequences.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kallsyms.h>
#include <zelvo/module.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

int modules_open(inode*, file* f) { return seq_open(f, &modules_op); }

const file_operations proc_modules_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = modules_open, .release = seq_release};

// Each reader walks the symbols with an iterator of its own.
int kallsyms_open(inode*, file* f) {
  kallsyms_iter* iter = kallsyms_iter_alloc();
  if (!iter) return -ENOMEM;
  int ret = seq_open(f, &kallsyms_op);
  if (ret) {
    kallsyms_iter_free(iter);
    return ret;
  }
  static_cast<seq_file*>(f->private_data)->priv = iter;
  return 0;
}

int kallsyms_release(inode* i, file* f) {
  kallsyms_iter_free(static_cast<kallsyms_iter*>(static_cast<seq_file*>(f->private_data)->priv));
  return seq_release(i, f);
}

const file_operations kallsyms_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = kallsyms_open, .release = kallsyms_release};

int kallsyms_init() {
  proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
  return 0;
}
device_initcall(kallsyms_init);

}  // namespace

int proc_modules_init() {
  proc_create("modules", 0, nullptr, &proc_modules_operations);
  return 0;
}
device_initcall(proc_modules_init);

}  // namespace zelvo
