// What the three kinds of IPC objects share: the id tables, the permission
// header, create-or-find and the owner checks. One mutex per table guards the
// table and every object in it; sleepers drop it and hold a reference.
#pragma once
#include <zelvo/idr.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>
#include <zelvo/uidgid.h>

namespace zelvo {

inline constexpr int IPCMNI = 32768;  // objects per table; id = seq * IPCMNI + index
inline constexpr int IPC_PRIVATE = 0;
inline constexpr int IPC_CREAT = 0x200;
inline constexpr int IPC_EXCL = 0x400;
inline constexpr int IPC_NOWAIT = 0x800;
inline constexpr int IPC_RMID = 0;
inline constexpr int IPC_SET = 1;
inline constexpr int IPC_STAT = 2;
inline constexpr int IPC_INFO = 3;
inline constexpr int IPC_64 = 0x100;

struct kern_ipc_perm {
  bool deleted;
  int id;
  s32 key;
  kuid_t uid;
  kgid_t gid;
  kuid_t cuid;
  kgid_t cgid;
  u16 mode;
  u16 seq;
  int refs;  // under the table mutex; the object is freed at 0
  void (*free)(kern_ipc_perm* p);
};

struct ipc_ids {
  int in_use;
  u16 seq;
  mutex rw_mutex;
  idr ipcs;
};

struct ipc_namespace {
  ipc_ids ids[3];  // semaphores, message queues, shared memory
  int sem_ctls[4];  // semmsl, semmns, semopm, semmni
  int used_sems;
  u32 msg_ctlmax;
  u32 msg_ctlmnb;
  u32 msg_ctlmni;
  int msg_bytes;
  int msg_hdrs;
  int auto_msgmni;
  // The target's longs: 32-bit words, as the sysctl handlers treat them.
  u32 shm_ctlmax;  // bytes per segment
  u32 shm_ctlall;  // pages of all segments
  int shm_ctlmni;
  u32 shm_tot;  // pages in use
  int shm_rmid_forced;
  // On ipcns_chain while msgmni follows memory (auto_msgmni 1).
  notifier_block ipcns_nb;
};
extern ipc_namespace init_ipc_ns;

// Memory and namespace events on ipcns_chain: each recomputes msgmni of
// the namespaces registered. Nothing raises them yet; registration decides
// whether msgmni may follow memory.
inline constexpr u32 IPCNS_MEMCHANGED = 1;
inline constexpr u32 IPCNS_CREATED = 2;
inline constexpr u32 IPCNS_REMOVED = 3;
extern blocking_notifier_head ipcns_chain;
int register_ipcns_notifier(ipc_namespace* ns);
int cond_register_ipcns_notifier(ipc_namespace* ns);
void unregister_ipcns_notifier(ipc_namespace* ns);
int ipcns_notify(u32 event);
// msgmni from the memory size.
void recompute_msgmni(ipc_namespace* ns);

// Destroys every segment whose creator has exited and that is unattached
// and removable.
void shm_destroy_orphaned(ipc_namespace* ns);
int ipc_sysctl_init();

inline constexpr int IPC_SEM_IDS = 0;
inline constexpr int IPC_MSG_IDS = 1;
inline constexpr int IPC_SHM_IDS = 2;

// Create or find: getnew runs with the table locked and returns an id or an
// error; more_checks (optional) vets an existing object.
struct ipc_params {
  s32 key;
  int flg;
  int extra;  // semaphore count
};
struct ipc_ops {
  int (*getnew)(ipc_namespace* ns, ipc_ids* ids, ipc_params* params);
  int (*more_checks)(kern_ipc_perm* p, ipc_params* params);
};
int ipcget(ipc_namespace* ns, ipc_ids* ids, const ipc_ops* ops, ipc_params* params);

// Enters a new object (table locked): its index, or -ENOSPC / -ENOMEM.
int ipc_addid(ipc_ids* ids, kern_ipc_perm* p, int limit);
void ipc_rmid(ipc_ids* ids, kern_ipc_perm* p);
int ipc_get_maxid(ipc_ids* ids);
// Table locked: the object at id's index (-EINVAL when none) whose sequence
// matches (-EIDRM otherwise).
kern_ipc_perm* ipc_obtain_check(ipc_ids* ids, int id);
kern_ipc_perm* ipc_obtain(ipc_ids* ids, int id);
// 0 when the caller holds the requested rwx bits (flag as 0444/0222/...), -1 if not.
int ipcperms(ipc_namespace* ns, kern_ipc_perm* p, int flag);
// Owner check of IPC_SET and IPC_RMID: 0 or -EPERM.
int ipc_owner_check(kern_ipc_perm* p);
void ipc_getref(kern_ipc_perm* p);
void ipc_putref(kern_ipc_perm* p);  // table locked

// The user-visible permission records.
struct ipc64_perm {
  s32 key;
  u32 uid, gid, cuid, cgid, mode;
  u16 seq, pad;
  u32 unused[2];
};
struct ipc_perm_old {
  s32 key;
  u32 uid, gid, cuid, cgid, mode;
  u16 seq, pad;
};
static_assert(sizeof(ipc64_perm) == 36 && sizeof(ipc_perm_old) == 28);
void kernel_to_ipc64_perm(const kern_ipc_perm* in, ipc64_perm* out);
void ipc64_perm_to_ipc_perm(const ipc64_perm* in, ipc_perm_old* out);
int ipc_update_perm(const ipc64_perm* in, kern_ipc_perm* out);
int ipc_parse_version(int* cmd);

}  // namespace zelvo
