// vm.nr_pdflush_threads: the count of the writeback threads that per-device
// flushers replaced, kept for tools that still read it. It reads "0", and
// the first reader is told in the log that the file is going away.
#include <asm/uaccess.h>
#include <zelvo/backing_dev.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {
bool removal_notice_logged;
}  // namespace

int pdflush_proc_obsolete(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  // The file is read-only; a write never gets here through /proc.
  if (write) return -EINVAL;
  if (*ppos) {
    *lenp = 0;
    return 0;
  }
  // The line with its terminating NUL, but never past the caller's buffer.
  // On the stack: the user copy takes kernel addresses.
  const char zero_line[3] = {'0', '\n', '\0'};
  u32 copied = *lenp < sizeof zero_line ? static_cast<u32>(*lenp) : sizeof zero_line;
  if (copy_to_user(buffer, zero_line, copied)) return -EFAULT;
  if (!removal_notice_logged) {
    removal_notice_logged = true;
    printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
  }
  size_t shown = copied < 2 ? copied : 2;
  *lenp = shown;
  *ppos += static_cast<s64>(shown);
  return 0;
}

}  // namespace zelvo
