// The /proc/sysvipc listings: one line printer per kind of object, each
// called with its table locked.
#pragma once
#include "util.h"

namespace zelvo {

struct seq_file;

// Creates /proc/sysvipc/msg, sem and shm (the directory exists already).
int ipc_init_proc_interface();

void sysvipc_msg_proc_show(seq_file* m, kern_ipc_perm* p);
void sysvipc_sem_proc_show(seq_file* m, kern_ipc_perm* p);
void sysvipc_shm_proc_show(seq_file* m, kern_ipc_perm* p);

}  // namespace zelvo
