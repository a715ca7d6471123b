// epoll: interest sets kept in the kernel. An instance is an anonymous
// file holding one item per watched (file, descriptor) pair; the files'
// wake-ups put items on its ready list, which epoll_wait reads.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int EPOLL_CTL_ADD = 1;
inline constexpr int EPOLL_CTL_DEL = 2;
inline constexpr int EPOLL_CTL_MOD = 3;
inline constexpr u32 EPOLL_CLOEXEC = 0x80000;

inline constexpr u32 EPOLLWAKEUP = 0x20000000;
inline constexpr u32 EPOLLONESHOT = 0x40000000;
inline constexpr u32 EPOLLET = 0x80000000;

// The user record: events, four bytes of padding, the caller's data.
struct epoll_event {
  u32 events;
  u32 pad;
  u64 data;
};
static_assert(sizeof(epoll_event) == 16);
static_assert(__builtin_offsetof(epoll_event, data) == 8);

// The limit of fs.epoll.max_user_watches: items a user may hold in all.
extern unsigned long max_user_watches;

// The last reference of a file that some instances still watch.
void eventpoll_release_file(file* f);
inline void eventpoll_release(file* f) {
  if (!list_empty(&f->f_ep_links)) eventpoll_release_file(f);
}

// Start-up: the limit, the nested-call records and the caches.
int eventpoll_init();

s32 sys_epoll_create1(u32 flags);
s32 sys_epoll_create(s32 size);
s32 sys_epoll_ctl(s32 epfd, s32 op, s32 fd, u32 event);
s32 sys_epoll_wait(s32 epfd, u32 events, s32 maxevents, s32 timeout);
s32 sys_epoll_pwait(s32 epfd, u32 events, s32 maxevents, s32 timeout, u32 sigmask, u32 sigsetsize);

}  // namespace zelvo
