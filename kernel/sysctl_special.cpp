// Handlers of the core's own rows that add a rule to a generic handler:
// values only an administrator may change, and the taint flags, which a
// write can only add to.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/panic.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// Works on a copy of the taint word; every bit set in a written number is
// added to the kernel's flags (lock debugging stays valid), none removed.
int proc_taint(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 tmptaint = get_taint();
  ctl_table t = *table;
  t.data = &tmptaint;
  t.maxlen = sizeof(tmptaint);
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;
  if (write)
    for (u32 bit = 0; bit < 32 && (tmptaint >> bit); ++bit)
      if ((tmptaint >> bit) & 1) add_taint(bit, LOCKDEP_STILL_OK);
  return err;
}

}  // namespace zelvo
