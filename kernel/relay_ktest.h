// A relay client for the tests: buffer files in a ramfs directory, events
// of one repeated byte written on the current CPU, and reads of a buffer's
// file into kernel memory.
#pragma once

#include "../fs/ktest_vfs.h"

#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/relay.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

namespace zelvo::ktest {

inline int relay_files_removed;

inline dentry* relay_create_file(const char* name, dentry* parent, u16 mode, rchan_buf* buf, int*) {
  inode* dir = parent->d_inode;
  dentry* d = d_alloc_name(parent, name);
  if (!d) return nullptr;
  if (dir->i_op->create(dir, d, static_cast<u16>(S_IFREG | mode), false)) {
    dput(d);
    return nullptr;
  }
  d_rehash(d);
  d->d_inode->i_fop = &relay_file_operations;
  d->d_inode->i_private = buf;
  return d;
}

inline int relay_remove_file(dentry* d) {
  inode* dir = d->d_parent->d_inode;
  mutex_lock(&dir->i_mutex);
  simple_unlink(dir, d);
  d_delete(d);
  mutex_unlock(&dir->i_mutex);
  dput(d);
  relay_files_removed++;
  return 0;
}

struct relay_client {
  ramfs_mount m;
  rchan_callbacks cb = {nullptr, nullptr, nullptr, relay_create_file, relay_remove_file};
  rchan* chan = nullptr;

  relay_client() {
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    relay_files_removed = 0;
  }
  ~relay_client() { relay_close(chan); }

  rchan* open(size_t subbuf_size, size_t n_subbufs, const char* name = "cpu") {
    chan = relay_open(name, m.root(), subbuf_size, n_subbufs, &cb, nullptr);
    return chan;
  }
  rchan_buf* buf() const { return chan->buf[relay_current_cpu()]; }
  // The file of the current CPU's buffer, opened for reading.
  file* open_file() const {
    path p = {mntget(m.mnt), dget(buf()->dentry)};
    return dentry_open(&p, O_RDONLY, current_cred());
  }
  void write(char fill, size_t length) const {
    char event[4096];
    memset(event, fill, length);
    __relay_write(chan, event, length);
  }
};

inline ssize_t relay_read(file* f, char* out, size_t count) {
  return f->f_op->read(f, __user_copy_kaddr(out), count, &f->f_pos);
}

}  // namespace zelvo::ktest
