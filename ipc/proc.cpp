// /proc/sysvipc/msg, sem and shm: a header line, then one line per object
// in index order.
#include "proc.h"

#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

struct ipc_proc_iface {
  const char* path;
  const char* header;
  int ids;
  void (*show)(seq_file* m, kern_ipc_perm* p);
};

const ipc_proc_iface ifaces[] = {
    {"sysvipc/msg",
     "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime "
     "     ctime\n",
     IPC_MSG_IDS, sysvipc_msg_proc_show},
    {"sysvipc/sem", "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
     IPC_SEM_IDS, sysvipc_sem_proc_show},
    {"sysvipc/shm",
     "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      "
     "ctime        rss       swap\n",
     IPC_SHM_IDS, sysvipc_shm_proc_show},
};

int sysvipc_proc_show(seq_file* m, void*) {
  auto* iface = static_cast<const ipc_proc_iface*>(m->priv);
  ipc_ids* ids = &init_ipc_ns.ids[iface->ids];
  seq_puts(m, iface->header);
  mutex_lock(&ids->rw_mutex);
  int seen = 0;
  for (int index = 0; index < IPCMNI && seen < ids->in_use; ++index) {
    auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, index));
    if (!p) continue;
    ++seen;
    iface->show(m, p);
  }
  mutex_unlock(&ids->rw_mutex);
  return 0;
}

int sysvipc_proc_open(inode* ino, file* f) { return single_open(f, sysvipc_proc_show, PDE_DATA(ino)); }

const file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sysvipc_proc_open, .release = single_release};

}  // namespace

int ipc_init_proc_interface() {
  for (const ipc_proc_iface& iface : ifaces)
    proc_create_data(iface.path, 0444, nullptr, &sysvipc_proc_fops, const_cast<ipc_proc_iface*>(&iface));
  return 0;
}
device_initcall(ipc_init_proc_interface);

}  // namespace zelvo
