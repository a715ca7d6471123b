// The time-setting calls and ustat.
#pragma once

#include <zelvo/time.h>
#include <zelvo/types.h>

namespace zelvo {

struct kstatfs;
struct path;

// utimensat's special nanosecond values: the current time, and no change.
inline constexpr s32 UTIME_NOW = 0x3fffffff;
inline constexpr s32 UTIME_OMIT = 0x3ffffffe;

int utimes_common(path* p, timespec* times);
int do_utimes(int dfd, u32 filename, timespec* times, u32 flags);
int vfs_ustat(u32 dev, kstatfs* sbuf);

s32 sys_utime(u32 filename, u32 times);
s32 sys_utimes(u32 filename, u32 utimes);
s32 sys_futimesat(u32 dfd, u32 filename, u32 utimes);
s32 sys_utimensat(u32 dfd, u32 filename, u32 utimes, u32 flags);
s32 sys_ustat(u32 dev, u32 ubuf);

}  // namespace zelvo
