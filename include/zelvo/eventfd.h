// eventfd: a 64-bit counter that user programs and kernel code add to and
// that a reader drains, whole or (semaphore mode) one at a time.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/kref.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

inline constexpr u32 EFD_SEMAPHORE = 0x00001;
inline constexpr u32 EFD_NONBLOCK = O_NONBLOCK;
inline constexpr u32 EFD_CLOEXEC = O_CLOEXEC;

struct eventfd_ctx {
  kref kref;
  waitqueue_head wqh;  // its lock guards count
  u64 count;
  u32 flags;
};

// For kernel users: adds n (saturating at all ones); what was added.
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
eventfd_ctx* eventfd_ctx_fdget(int fd);
eventfd_ctx* eventfd_ctx_fileget(file* f);
file* eventfd_fget(int fd);
eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx);
void eventfd_ctx_put(eventfd_ctx* ctx);
int eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt);
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, waitqueue_entry* wait, u64* cnt);
file* eventfd_file_create(u32 count, u32 flags);

s32 sys_eventfd2(u32 count, u32 flags);
s32 sys_eventfd(u32 count);

}  // namespace zelvo
