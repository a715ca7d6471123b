// A shared-memory segment as the IPC code sees it: shared by the control
// calls and the /proc/sysvipc listing.
#pragma once
#include "util.h"

namespace zelvo {

struct file;
struct task_struct;
struct user_struct;

inline constexpr int SHM_NORESERVE = 0x1000;  // at creation
inline constexpr u16 SHM_DEST = 0x200;        // destroy at last detach
inline constexpr u16 SHM_LOCKED = 0x400;

struct shm_segment {
  kern_ipc_perm perm;
  file* shm_file;
  u32 nattch;
  u32 segsz;
  u32 atime, dtime, ctime;
  s32 cpid, lpid;
  user_struct* mlock_user;
  task_struct* creator;  // none once the creator has exited
};

}  // namespace zelvo
