// Test support: files of a patterned content written and checked through
// the system calls, and a mount of a test volume that is let go with the
// task's pending work run, so that unmounting ends before the next step.
#pragma once

#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/open_calls.h>
#include <zelvo/task_work.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/read_write.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo::ktest {

inline u8 pattern_byte(u32 seed, u32 i) { return static_cast<u8>((i * 2654435761u + seed * 40503u) >> 11); }

// Writes len bytes of pattern seed to path, 4 KiB at a time; the first
// error, or 0.
inline int put_pattern_file(const char* path, u32 seed, u32 len, bool sync) {
  kernel_args args;
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  char* buf = args.buffer(4096);
  int err = 0;
  for (u32 done = 0; done < len && !err; done += 4096) {
    u32 n = len - done < 4096 ? len - done : 4096;
    for (u32 i = 0; i < n; i++) buf[i] = static_cast<char>(pattern_byte(seed, done + i));
    s32 w = sys_write(static_cast<u32>(fd), args.addr(buf), n);
    if (w != static_cast<s32>(n)) err = w < 0 ? w : -EIO;
  }
  if (!err && sync) err = sys_fsync(static_cast<u32>(fd));
  s32 cl = sys_close(static_cast<u32>(fd));
  // The last reference goes in the task's work: run it, so that a file
  // unlinked later is deleted at once.
  task_work_run();
  return err ? err : cl;
}

// Whether path holds exactly len bytes of pattern seed.
inline bool is_pattern_file(const char* path, u32 seed, u32 len) {
  kernel_args args;
  s32 fd = sys_open(args(path), O_RDONLY, 0);
  if (fd < 0) return false;
  char* buf = args.buffer(4096);
  u32 total = 0;
  bool ok = true;
  for (;;) {
    s32 n = sys_read(static_cast<u32>(fd), args.addr(buf), 4096);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (s32 i = 0; i < n && ok; i++) ok = static_cast<u8>(buf[i]) == pattern_byte(seed, total + i);
    total += static_cast<u32>(n);
    if (!ok || total > len) break;
  }
  sys_close(static_cast<u32>(fd));
  task_work_run();
  return ok && total == len;
}

struct ubifs_mounted {
  vfsmount* mnt;
  ubifs_mounted(ubifs_volume& vol, int flags, const char* options = nullptr) : mnt(vol.mount(flags, options)) {}
  ubifs_mounted(const ubifs_mounted&) = delete;
  ubifs_mounted& operator=(const ubifs_mounted&) = delete;
  ~ubifs_mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  bool ok() const { return !IS_ERR(mnt); }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

}  // namespace zelvo::ktest
