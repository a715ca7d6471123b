// sys_ipc: the one system call through which programs reach queues,
// semaphores and shared memory; the low 16 bits of call pick the operation
// and the high 16 bits a version of its argument layout.
#include <zelvo/ipc.h>

#include <asm/uaccess.h>
#include <zelvo/errno.h>

namespace zelvo {

namespace {

constexpr u32 SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4;
constexpr u32 MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14;
constexpr u32 SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24;
constexpr u32 SHMLBA = 0x40000;

// The old receive call passes the buffer and type through a record.
struct ipc_kludge {
  u32 msgp;
  s32 msgtyp;
};

}  // namespace

s32 sys_ipc(u32 call, s32 first, s32 second, s32 third, u32 ptr, s32 fifth) {
  u32 version = call >> 16;
  switch (call & 0xFFFF) {
    case SEMOP:
      return sys_semtimedop(first, ptr, static_cast<u32>(second), 0);
    case SEMTIMEDOP:
      return sys_semtimedop(first, ptr, static_cast<u32>(second), static_cast<u32>(fifth));
    case SEMGET:
      return sys_semget(first, second, third);
    case SEMCTL: {
      if (!ptr) return -EINVAL;
      u32 arg;
      if (get_user(arg, ptr)) return -EFAULT;
      return sys_semctl(first, second, third, arg);
    }
    case MSGSND:
      return sys_msgsnd(first, ptr, second, third);
    case MSGRCV:
      if (version == 0) {
        if (!ptr) return -EINVAL;
        ipc_kludge k;
        if (copy_from_user(&k, ptr, sizeof k)) return -EFAULT;
        return sys_msgrcv(first, k.msgp, second, k.msgtyp, third);
      }
      return sys_msgrcv(first, ptr, second, fifth, third);
    case MSGGET:
      return sys_msgget(first, second);
    case MSGCTL:
      return sys_msgctl(first, second, ptr);
    case SHMAT: {
      if (version == 1) return -EINVAL;
      u32 addr = 0;
      s32 err = do_shmat(first, ptr, second, &addr, SHMLBA);
      if (err) return err;
      return put_user(addr, static_cast<u32>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
      return sys_shmdt(ptr);
    case SHMGET:
      return sys_shmget(first, static_cast<u32>(second), third);
    case SHMCTL:
      return sys_shmctl(first, second, ptr);
    default:
      return -ENOSYS;
  }
}

}  // namespace zelvo
