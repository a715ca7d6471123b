// The mount tables of a process in /proc: mounts (one fstab-like line per
// mount), mountinfo (IDs, propagation and split options) and mountstats.
// Each open file holds the process's mount namespace and root; mounts and
// mountinfo report a change of the namespace's tree to poll.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/lglock.h>
#include <zelvo/nsproxy.h>
#include <zelvo/poll.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "pnode.h"
#include "proc/base.h"
#include "proc_namespace.h"

namespace zelvo {

namespace {

constexpr const char* ESCAPED = " \t\n\\";
// A show result that leaves the record out.
constexpr int SEQ_SKIP = 1;

struct option_word {
  u32 bit;
  const char* text;
};

constexpr option_word sb_option_words[] = {
    {MS_SYNCHRONOUS, ",sync"},
    {MS_DIRSYNC, ",dirsync"},
    {MS_MANDLOCK, ",mand"},
};

constexpr option_word mnt_option_words[] = {
    {MNTF_NOSUID, ",nosuid"},     {MNTF_NODEV, ",nodev"},           {MNTF_NOEXEC, ",noexec"},
    {MNTF_NOATIME, ",noatime"},   {MNTF_NODIRATIME, ",nodiratime"}, {MNTF_RELATIME, ",relatime"},
};

template <size_t N> void show_option_words(seq_file* m, u32 flags, const option_word (&words)[N]) {
  for (const option_word& w : words)
    if (flags & w.bit) seq_puts(m, w.text);
}

// Escapes the text that starts at start inside the free part of the buffer
// into place at the buffer's fill point.
void commit_escaped(seq_file* m, char* start) {
  char* end = mangle_path(m->buf + m->count, start, ESCAPED);
  m->count = end ? static_cast<u32>(end - m->buf) : m->size;
}

int prepend(char** end, int* left, const char* s, u32 len) {
  *left -= static_cast<int>(len);
  if (*left < 0) return -ENAMETOOLONG;
  *end -= len;
  memcpy(*end, s, len);
  return 0;
}

int prepend_dentry_name(char** end, int* left, dentry* d) {
  spin_lock(&d->d_lock);
  int err = prepend(end, left, d->d_name.name, d->d_name.len);
  spin_unlock(&d->d_lock);
  if (!err) err = prepend(end, left, "/", 1);
  return err;
}

// The path of p as seen from root, built backwards from the end of buf:
// 0 when root was met, 1 when the top of the tree came first, or an error.
int build_path_from(const path* p, const path* root, char* buf, int size, char** start) {
  char* end = buf + size;
  int left = size;
  int err = prepend(&end, &left, "", 1);
  dentry* d = p->dentry;
  mount* mnt = real_mount(p->mnt);
  int reached = 0;
  while (!err && (d != root->dentry || &mnt->mnt != root->mnt)) {
    if (d == mnt->mnt.mnt_root || IS_ROOT(d)) {
      if (!mnt_has_parent(mnt)) {
        reached = 1;
        break;
      }
      d = mnt->mnt_mountpoint;
      mnt = mnt->mnt_parent;
      continue;
    }
    err = prepend_dentry_name(&end, &left, d);
    d = d->d_parent;
  }
  if (!err && left == size - 1) err = prepend(&end, &left, "/", 1);
  *start = end;
  return err ? err : reached;
}

// The path of d from its file system's root, built backwards.
int build_dentry_path(dentry* d, char* buf, int size, char** start) {
  char* end = buf + size;
  int left = size;
  int err = prepend(&end, &left, "", 1);
  for (; !err && !IS_ROOT(d); d = d->d_parent) err = prepend_dentry_name(&end, &left, d);
  if (!err && left == size - 1) err = prepend(&end, &left, "/", 1);
  *start = end;
  return err;
}

char* free_space(seq_file* m, int* size) {
  *size = static_cast<int>(m->size - m->count);
  return m->buf + m->count;
}

// The path as the reading task sees it, escaped.
void seq_path(seq_file* m, const path* p) {
  int size;
  char* buf = free_space(m, &size);
  char* start = size > 0 ? d_path(p, buf, size) : static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  if (IS_ERR(start)) {
    m->count = m->size;
    return;
  }
  commit_escaped(m, start);
}

// The path relative to root, escaped; SEQ_SKIP when it is not under root.
int seq_path_root(seq_file* m, const path* p, const path* root) {
  int size;
  char* buf = free_space(m, &size);
  if (size <= 0) {
    m->count = m->size;
    return 0;
  }
  char* start;
  lg_local_lock(&vfsmount_lock);
  write_seqlock(&rename_lock);
  int res = build_path_from(p, root, buf, size, &start);
  write_sequnlock(&rename_lock);
  lg_local_unlock(&vfsmount_lock);
  if (res > 0) return SEQ_SKIP;
  if (res < 0) {
    m->count = m->size;
    return 0;
  }
  commit_escaped(m, start);
  return 0;
}

// The dentry's path from its file system's root, escaped.
void seq_dentry(seq_file* m, dentry* d) {
  int size;
  char* buf = free_space(m, &size);
  if (size <= 0) {
    m->count = m->size;
    return;
  }
  char* start;
  write_seqlock(&rename_lock);
  int err = build_dentry_path(d, buf, size, &start);
  write_sequnlock(&rename_lock);
  if (err) {
    m->count = m->size;
    return;
  }
  commit_escaped(m, start);
}

void show_type(seq_file* m, super_block* sb) {
  seq_escape(m, sb->s_type->name, ESCAPED);
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, ESCAPED);
  }
}

int show_sb_opts(seq_file* m, super_block* sb) {
  show_option_words(m, sb->s_flags, sb_option_words);
  return 0;
}

void show_mnt_opts(seq_file* m, vfsmount* mnt) {
  show_option_words(m, static_cast<u32>(mnt->mnt_flags), mnt_option_words);
}

// The device field: the file system's own text, else the device name or
// the given placeholder.
int show_device(seq_file* m, mount* r, const char* none) {
  super_block* sb = r->mnt.mnt_sb;
  if (sb->s_op->show_devname) return sb->s_op->show_devname(m, r->mnt.mnt_root);
  seq_escape(m, r->mnt_devname ? r->mnt_devname : none, ESCAPED);
  return 0;
}

int show_fs_options(seq_file* m, mount* r) {
  super_block* sb = r->mnt.mnt_sb;
  return sb->s_op->show_options ? sb->s_op->show_options(m, r->mnt.mnt_root) : 0;
}

int show_vfsmnt(seq_file* m, vfsmount* mnt) {
  mount* r = real_mount(mnt);
  path mnt_path = {mnt, mnt->mnt_root};
  int err = show_device(m, r, "none");
  if (err) return err;
  seq_putc(m, ' ');
  seq_path(m, &mnt_path);
  seq_putc(m, ' ');
  show_type(m, mnt->mnt_sb);
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_sb_opts(m, mnt->mnt_sb);
  show_mnt_opts(m, mnt);
  err = show_fs_options(m, r);
  seq_puts(m, " 0 0\n");
  return err;
}

void show_propagation(seq_file* m, mount* r, const path* root) {
  if (IS_MNT_SHARED(r)) seq_printf(m, " shared:%i", r->mnt_group_id);
  if (IS_MNT_SLAVE(r)) {
    int master = r->mnt_master->mnt_group_id;
    int dominating = get_dominating_id(r, root);
    seq_printf(m, " master:%i", master);
    if (dominating && dominating != master) seq_printf(m, " propagate_from:%i", dominating);
  }
  if (IS_MNT_UNBINDABLE(r)) seq_puts(m, " unbindable");
}

int show_mountinfo(seq_file* m, vfsmount* mnt) {
  mount_table_state* state = mount_table_of(m);
  mount* r = real_mount(mnt);
  super_block* sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, sb->s_dev >> 20, sb->s_dev & 0xFFFFF);
  if (sb->s_op->show_path) {
    int err = sb->s_op->show_path(m, mnt->mnt_root);
    if (err) return err;
  } else {
    seq_dentry(m, mnt->mnt_root);
  }
  seq_putc(m, ' ');
  // Mounts outside the opener's root are not shown.
  int skip = seq_path_root(m, &mnt_path, &state->root);
  if (skip) return skip;
  seq_puts(m, mnt->mnt_flags & MNTF_READONLY ? " ro" : " rw");
  show_mnt_opts(m, mnt);
  show_propagation(m, r, &state->root);
  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  int err = show_device(m, r, "none");
  if (err) return err;
  seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
  show_sb_opts(m, sb);
  err = show_fs_options(m, r);
  if (err) return err;
  seq_putc(m, '\n');
  return 0;
}

int show_vfsstat(seq_file* m, vfsmount* mnt) {
  mount* r = real_mount(mnt);
  super_block* sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  int err = 0;
  if (sb->s_op->show_devname) {
    seq_puts(m, "device ");
    err = sb->s_op->show_devname(m, mnt->mnt_root);
  } else if (r->mnt_devname) {
    seq_puts(m, "device ");
    seq_escape(m, r->mnt_devname, ESCAPED);
  } else {
    seq_puts(m, "no device");
  }
  seq_puts(m, " mounted on ");
  seq_path(m, &mnt_path);
  seq_puts(m, " with fstype ");
  show_type(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    if (!err) err = sb->s_op->show_stats(m, mnt->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

// The namespace and root of the task the /proc inode stands for.
int take_task_view(inode* ino, mnt_namespace** ns, path* root) {
  task_struct* task = get_proc_task(ino);
  if (!task) return -EINVAL;
  rcu_read_lock();
  nsproxy* nsp = task->nsproxy;
  if (!nsp || !nsp->mnt_ns) {
    rcu_read_unlock();
    put_task_struct(task);
    return -EINVAL;
  }
  *ns = nsp->mnt_ns;
  get_mnt_ns(*ns);
  rcu_read_unlock();
  task_lock(task);
  if (!task->fs) {
    task_unlock(task);
    put_task_struct(task);
    put_mnt_ns(*ns);
    return -ENOENT;
  }
  get_fs_root(task->fs, root);
  task_unlock(task);
  put_task_struct(task);
  return 0;
}

int mounts_open_common(inode* ino, file* f, int (*show)(seq_file*, vfsmount*)) {
  mnt_namespace* ns;
  path root;
  int err = take_task_view(ino, &ns, &root);
  if (err) return err;
  auto* state = static_cast<mount_table_state*>(kmalloc(sizeof(mount_table_state), GFP_KERNEL));
  if (!state) {
    err = -ENOMEM;
  } else {
    f->private_data = &state->m;
    err = seq_open(f, &mounts_op);
    if (err) {
      f->private_data = nullptr;
      kfree(state);
    }
  }
  if (err) {
    path_put(&root);
    put_mnt_ns(ns);
    return err;
  }
  state->ns = ns;
  state->root = root;
  state->m.poll_event = ns->event;
  state->show = show;
  return 0;
}

int mounts_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_vfsmnt); }
int mountinfo_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_mountinfo); }
int mountstats_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_vfsstat); }

int mounts_release(inode* ino, file* f) {
  mount_table_state* state = mount_table_of(static_cast<seq_file*>(f->private_data));
  path_put(&state->root);
  put_mnt_ns(state->ns);
  return seq_release(ino, f);
}

// A change of the tree since the last report is an exceptional condition,
// reported once per change seen.
u32 mounts_poll(file* f, poll_table* wait) {
  mount_table_state* state = mount_table_of(static_cast<seq_file*>(f->private_data));
  mnt_namespace* ns = state->ns;
  u32 res = POLLIN | POLLRDNORM;
  poll_wait(f, &ns->poll, wait);
  lg_local_lock(&vfsmount_lock);
  if (state->m.poll_event != ns->event) {
    state->m.poll_event = ns->event;
    res |= POLLERR | POLLPRI;
  }
  lg_local_unlock(&vfsmount_lock);
  return res;
}

}  // namespace

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

}  // namespace zelvo
