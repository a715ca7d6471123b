// Handlers of the core's own rows that add a rule to a generic handler:
// values only an administrator may change, the taint flags, which a write
// can only add to, and the process that receives ctrl-alt-del.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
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

// The process is shown and written by its number in the caller's
// namespace; a write looks the number up and swaps the references.
int proc_do_cad_pid(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  auto** slot = static_cast<struct pid**>(table->data);
  rcu_read_lock();
  int nr = pid_vnr(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
  rcu_read_unlock();
  ctl_table t = *table;
  t.data = &nr;
  t.maxlen = sizeof(nr);
  int err = proc_dointvec(&t, write, buffer, lenp, ppos);
  if (err || !write) return err;
  struct pid* new_pid = find_get_pid(nr);
  if (!new_pid) return -ESRCH;
  put_pid(__atomic_exchange_n(slot, new_pid, __ATOMIC_ACQ_REL));
  return 0;
}

}  // namespace zelvo
