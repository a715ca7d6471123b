// What the files of the terminal core share among themselves.
#pragma once

#include <zelvo/tty.h>
#include <zelvo/wait.h>

namespace zelvo {

// Poll event bits passed as wake-up keys (the polling core's values).
inline constexpr u32 TTY_POLLIN = 0x1, TTY_POLLPRI = 0x2, TTY_POLLOUT = 0x4, TTY_POLLERR = 0x8, TTY_POLLHUP = 0x10,
                     TTY_POLLRDNORM = 0x40;

inline void tty_wake_up_poll(waitqueue_head* q, u32 mask) {
  __wake_up(q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(uintptr_t{mask}));
}
inline void tty_wake_up_interruptible_poll(waitqueue_head* q, u32 mask) { tty_wake_up_poll(q, mask); }

// Work functions of every terminal: the hangup and the secure-attention kill.
void do_tty_hangup(work_struct* work);
void do_SAK_work(work_struct* work);

// The terminal hangup itself (tty_jobctrl.cpp).
void __tty_hangup(tty_struct* tty);

// Ioctls answered by the job-control side; ENOIOCTLCMD for others.
int tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* filp, u32 cmd, u32 arg);

// The console-output redirection (TIOCCONS): whether this file is it.
bool tty_is_redirect_target_of(tty_struct* tty, file** taken);

// The current time for a terminal inode's access or modification time:
// seconds rounded down to a multiple of 8, stored only when later.
void tty_update_time(timespec* time);

}  // namespace zelvo
