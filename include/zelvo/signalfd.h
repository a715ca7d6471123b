// signalfd: the caller's pending signals of a chosen set, read as
// fixed-size records instead of being delivered to handlers.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct sighand_struct;

inline constexpr u32 SFD_NONBLOCK = 0x80;
inline constexpr u32 SFD_CLOEXEC = 0x80000;

// The user record of one signal.
struct signalfd_siginfo {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  u64 ssi_ptr;
  u64 ssi_utime;
  u64 ssi_stime;
  u64 ssi_addr;
  u16 ssi_addr_lsb;
  u8 __pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

// A handler table is going away: hooks on its signalfd queue unlink.
void signalfd_cleanup(sighand_struct* sighand);

s32 sys_signalfd4(s32 ufd, u32 user_mask, u32 sizemask, u32 flags);
s32 sys_signalfd(s32 ufd, u32 user_mask, u32 sizemask);

}  // namespace zelvo
