// Test support of the driver model: reading and writing /sys by path.
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../../fs/sysfs/ktest_sysfs.h"
#include "ktest_base.h"

namespace zelvo::ktest {

// Reads and writes /sys by path through the system calls (the task's root
// is sysfs meanwhile).
struct sysfs_view : sysfs_env {
  sysfs_view() { driver_model_up(); }
  // The whole file, or "<errno>" when it cannot be opened or read.
  const char* text(const char* path) {
    s32 fd = open(path, 0);
    if (fd < 0) return error_text(fd);
    s32 n = read(fd, 8000);
    sys_close(static_cast<u32>(fd));
    return n < 0 ? error_text(n) : buf;
  }
  const char* link(const char* path) {
    s32 n = readlink(path);
    return n < 0 ? error_text(n) : buf;
  }
  bool exists(const char* path) { return sys_lstat64(name(path), ubuf) == 0; }
  // Writes text to the file: the write's result, or the open's error.
  s32 store(const char* path, const char* text) {
    s32 fd = open(path, 1);
    if (fd < 0) return fd;
    s32 n = write(fd, text, static_cast<u32>(strlen(text)));
    sys_close(static_cast<u32>(fd));
    return n;
  }

 private:
  const char* error_text(s32 err) {
    snprintf(buf, 32, "<%d>", err);
    return buf;
  }
};

}  // namespace zelvo::ktest
