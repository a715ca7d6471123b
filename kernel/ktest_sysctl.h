// Test support: reading and writing a sysctl row by its path, as a
// /proc/sys file does.
#pragma once

#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/sysctl.h>

namespace zelvo::ktest {

// The result of a read or write of the file at path, as /proc/sys does it.
inline ssize_t file_io(const char* path, char* buf, size_t len, int write) {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path(path, &row);
  if (IS_ERR(head)) return PTR_ERR(head);
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  s64 pos = 0;
  ssize_t result = proc_sys_call_handler(head, row, __user_copy_kaddr(buf), len, &pos, write);
  set_fs(saved);
  sysctl_head_finish(head);
  return result;
}

}  // namespace zelvo::ktest
