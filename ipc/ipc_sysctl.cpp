// The IPC limits under /proc/sys/kernel: segment, queue and semaphore
// limits, whether msgmni follows memory, and forced removal of orphaned
// segments.
#include "util.h"

#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/rwsem.h>
#include <zelvo/sysctl.h>

namespace zelvo {

// msgmni from memory: a thirty-second of low memory in 16 KiB queues,
// between 16 and the table size.
void recompute_msgmni(ipc_namespace* ns) {
  unsigned long allowed = (totalram_pages / 32 * PAGE_SIZE) / 16384;
  if (allowed < 16) allowed = 16;
  else if (allowed > IPCMNI) allowed = IPCMNI;
  ns->msg_ctlmni = static_cast<u32>(allowed);
}

blocking_notifier_head ipcns_chain;

namespace {

int ipcns_callback(notifier_block* nb, u32 action, void*) {
  ipc_namespace* ns = container_of(nb, ipc_namespace, ipcns_nb);
  if (action >= IPCNS_MEMCHANGED && action <= IPCNS_REMOVED) recompute_msgmni(ns);
  return NOTIFY_OK;
}

bool on_chain(const notifier_block* nb) {
  down_read(&ipcns_chain.rwsem);
  bool found = false;
  for (notifier_block* n = ipcns_chain.head; n; n = n->next) found |= n == nb;
  up_read(&ipcns_chain.rwsem);
  return found;
}

}  // namespace

int register_ipcns_notifier(ipc_namespace* ns) {
  ns->ipcns_nb = {.notifier_call = ipcns_callback, .next = nullptr, .priority = 0};
  int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->ipcns_nb);
  if (!rc) ns->auto_msgmni = 1;
  return rc;
}

int cond_register_ipcns_notifier(ipc_namespace* ns) {
  if (on_chain(&ns->ipcns_nb)) {
    ns->auto_msgmni = 1;
    return 0;
  }
  return register_ipcns_notifier(ns);
}

void unregister_ipcns_notifier(ipc_namespace* ns) {
  blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
  ns->auto_msgmni = 0;
}

int ipcns_notify(u32 event) { return blocking_notifier_call_chain(&ipcns_chain, event, nullptr); }

namespace {

int zero = 0;
int one = 1;

// A write of msgmni by hand ends its following memory, once the write took
// the whole input.
int proc_ipc_callback_dointvec(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  size_t before = *lenp;
  int rc = proc_dointvec(table, write, buffer, lenp, ppos);
  if (write && !rc && before == *lenp) unregister_ipcns_notifier(&init_ipc_ns);
  return rc;
}

int proc_ipcauto_dointvec_minmax(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  size_t before = *lenp;
  int old = init_ipc_ns.auto_msgmni;
  int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!write || rc || before != *lenp || old == init_ipc_ns.auto_msgmni) return rc;
  if (init_ipc_ns.auto_msgmni) {
    recompute_msgmni(&init_ipc_ns);
    cond_register_ipcns_notifier(&init_ipc_ns);
  } else {
    unregister_ipcns_notifier(&init_ipc_ns);
  }
  return rc;
}

// Reads and writes alike clear away orphans while the switch is on.
int proc_ipc_dointvec_minmax_orphans(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!rc && init_ipc_ns.shm_rmid_forced) shm_destroy_orphaned(&init_ipc_ns);
  return rc;
}

ctl_table ipc_kern_table[] = {
    {"shmmax", &init_ipc_ns.shm_ctlmax, sizeof(u32), 0644, nullptr, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"shmall", &init_ipc_ns.shm_ctlall, sizeof(u32), 0644, nullptr, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"shmmni", &init_ipc_ns.shm_ctlmni, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(int), 0644, nullptr,
     proc_ipc_dointvec_minmax_orphans, nullptr, &zero, &one},
    {"msgmax", &init_ipc_ns.msg_ctlmax, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"msgmni", &init_ipc_ns.msg_ctlmni, sizeof(int), 0644, nullptr, proc_ipc_callback_dointvec, nullptr, nullptr,
     nullptr},
    {"msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"sem", &init_ipc_ns.sem_ctls, 4 * sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"auto_msgmni", &init_ipc_ns.auto_msgmni, sizeof(int), 0644, nullptr, proc_ipcauto_dointvec_minmax, nullptr,
     &zero, &one},
    {},
};

ctl_table ipc_root_table[] = {
    {"kernel", nullptr, 0, 0555, ipc_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

int ipc_sysctl_init() {
  recompute_msgmni(&init_ipc_ns);
  cond_register_ipcns_notifier(&init_ipc_ns);
  register_sysctl_table(ipc_root_table);
  return 0;
}
device_initcall(ipc_sysctl_init);

}  // namespace zelvo
