// Test helpers of sysfs: the internal mount as the task's root, system calls
// on it with kernel buffers, and objects whose attributes record their calls.
#pragma once

#include <zelvo/kobject.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>
#include <zelvo/stat.h>

#include "../ktest_vfs.h"
#include "sysfs.h"

namespace zelvo::ktest {

// The internal mount, made as start-up makes it when the runner has not.
inline vfsmount* sysfs_test_mnt() {
  ramfs_type();
  if (!sysfs_mnt) sysfs_init();
  return sysfs_mnt;
}

// The task's root is sysfs, so paths name objects from the top of /sys.
struct sysfs_env {
  own_files files;
  rooted_at root{sysfs_test_mnt()};
  kernel_args args;
  char* buf = args.buffer(8192);
  u32 ubuf = kernel_args::addr(buf);
  char* scratch = args.buffer(256);

  // A user address holding path (one at a time).
  u32 name(const char* path) {
    strlcpy(scratch, path, 256);
    return kernel_args::addr(scratch);
  }
  s32 open(const char* path, u32 flags) { return sys_open(name(path), flags, 0); }
  // Reads up to n bytes into buf (NUL-terminated).
  s32 read(s32 fd, u32 n) {
    s32 got = sys_read(static_cast<u32>(fd), ubuf, n);
    buf[got > 0 ? got : 0] = 0;
    return got;
  }
  s32 write(s32 fd, const char* text, u32 n) {
    memcpy(buf, text, n);
    return sys_write(static_cast<u32>(fd), ubuf, n);
  }
  s32 readlink(const char* path) {
    s32 n = sys_readlink(name(path), ubuf, 4096);
    buf[n > 0 ? n : 0] = 0;
    return n;
  }
  // The file of a descriptor, referenced for the scope of the caller.
  file* fd_file(s32 fd) { return fget(static_cast<u32>(fd)); }
};

// Objects whose attribute operations record what they were asked.
struct probe {
  int shows;
  int stores;
  ssize_t show_result;  // 0: write the text
  const char* text;
  size_t stored_count;
  char stored_last;  // the byte after the stored text (the terminator)
  ssize_t store_result;  // 0: the count
};
inline probe the_probe;

inline ssize_t probe_show(kobject*, attribute*, char* page) {
  probe& p = the_probe;
  p.shows++;
  if (p.show_result) {
    if (p.show_result > 0) memset(page, 'x', static_cast<size_t>(p.show_result < 4096 ? p.show_result : 4096));
    return p.show_result;
  }
  size_t n = strlen(p.text);
  memcpy(page, p.text, n);
  return static_cast<ssize_t>(n);
}

inline ssize_t probe_store(kobject*, attribute*, const char* buf, size_t count) {
  probe& p = the_probe;
  p.stores++;
  p.stored_count = count;
  p.stored_last = buf[count];
  return p.store_result ? p.store_result : static_cast<ssize_t>(count);
}

inline const sysfs_ops probe_ops = {probe_show, probe_store, nullptr};
inline const sysfs_ops show_only_ops = {probe_show, nullptr, nullptr};
inline ktype probe_ktype = {.release = [](kobject* k) { kfree(k); }, .sysfs_ops = &probe_ops};
inline ktype show_only_ktype = {.release = [](kobject* k) { kfree(k); }, .sysfs_ops = &show_only_ops};

// A new object named name under parent (null: the top) of type t; removed
// and dropped with the scope.
struct test_kobj {
  kobject* kobj;
  explicit test_kobj(const char* name, kobject* parent = nullptr, ktype* t = &probe_ktype) {
    the_probe = {};
    the_probe.text = "hello\n";
    kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
    kobject_init(kobj, t);
    if (kobject_add(kobj, parent, "%s", name)) {
      kobject_put(kobj);
      kobj = nullptr;
    }
  }
  ~test_kobj() {
    if (kobj) {
      kobject_del(kobj);
      kobject_put(kobj);
    }
  }
  kobject* operator->() const { return kobj; }
  operator kobject*() const { return kobj; }
};

}  // namespace zelvo::ktest
