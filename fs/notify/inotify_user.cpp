// inotify's user interface: the instance behind an anonymous file, watches
// added by path and named by watch descriptors, and the stream of
// fixed-format event records that read returns.
#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/init.h>
#include <zelvo/namei.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "inotify.h"

namespace zelvo {

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

kmem_cache* inotify_inode_mark_cachep;
kmem_cache* event_priv_cachep;

namespace {

constexpr u32 IN_ALL_ACCEPTED = 0xE700EFFF;
constexpr u32 IN_ONLYDIR = 0x1000000;
constexpr u32 IN_DONT_FOLLOW = 0x2000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_CLOEXEC = 0x80000;
constexpr u32 IN_NONBLOCK = 0x80;
constexpr u32 EVENT_HEADER = 16;

extern const file_operations inotify_fops;

// The mark mask of watch bits: the requested events plus one-shot and
// unlinked-exclusion, and always ignored, child events and unmount.
u32 inotify_arg_to_mask(u32 arg) { return (arg & 0x84000FFFu) | 0x0800A000u; }

u32 inotify_mask_to_arg(u32 mask) { return mask & 0x4000EFFFu; }

u32 round_event_name_len(const fsnotify_event* event) {
  if (!event->name_len) return 0;
  return static_cast<u32>((event->name_len + 1 + EVENT_HEADER - 1) & ~(EVENT_HEADER - 1));
}

u32 event_size(const fsnotify_event* event) { return EVENT_HEADER + round_event_name_len(event); }

// ---- The descriptor map ---------------------------------------------------------------

void inotify_remove_from_idr(fsnotify_group* group, inotify_inode_mark* i_mark) {
  spinlock* lock = &group->inotify_data.idr_lock;
  spin_lock(lock);
  int wd = i_mark->wd;
  if (wd == -1) {
    WARN_ON_ONCE(true);
    printk(KERN_WARNING "inotify_remove_from_idr: i_mark=%p has no wd\n", static_cast<void*>(i_mark));
  } else {
    auto* found = static_cast<inotify_inode_mark*>(idr_lookup(&group->inotify_data.idr, wd));
    if (!found || found != i_mark) {
      WARN_ON_ONCE(true);
      printk(KERN_WARNING "inotify_remove_from_idr: i_mark=%p found=%p wd=%d\n", static_cast<void*>(i_mark),
             static_cast<void*>(found), wd);
    } else {
      // The map's reference, the destroyer's and this lookup's.
      fsnotify_get_mark(&found->fsn_mark);
      BUG_ON(atomic_read(&i_mark->fsn_mark.refcnt) < 3);
      idr_remove(&group->inotify_data.idr, wd);
      i_mark->wd = -1;
      spin_unlock(lock);
      fsnotify_put_mark(&i_mark->fsn_mark);  // the map's reference
      fsnotify_put_mark(&found->fsn_mark);
      return;
    }
  }
  i_mark->wd = -1;
  spin_unlock(lock);
}

inotify_inode_mark* inotify_idr_find(fsnotify_group* group, int wd) {
  spin_lock(&group->inotify_data.idr_lock);
  auto* i_mark = wd >= 0 ? static_cast<inotify_inode_mark*>(idr_lookup(&group->inotify_data.idr, wd)) : nullptr;
  if (i_mark) fsnotify_get_mark(&i_mark->fsn_mark);
  spin_unlock(&group->inotify_data.idr_lock);
  return i_mark;
}

void inotify_free_mark(fsnotify_mark* fsn_mark) {
  kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, inotify_inode_mark, fsn_mark));
}

// ---- Watches -----------------------------------------------------------------------------

int inotify_update_existing_watch(fsnotify_group* group, inode* inode, u32 arg) {
  u32 mask = inotify_arg_to_mask(arg);
  fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(group, inode);
  if (!fsn_mark) return -ENOENT;
  spin_lock(&fsn_mark->lock);
  u32 old_mask = fsn_mark->mask;
  if (arg & IN_MASK_ADD) mask |= old_mask;
  fsnotify_set_mark_mask_locked(fsn_mark, mask);
  u32 new_mask = fsn_mark->mask;
  spin_unlock(&fsn_mark->lock);
  if (old_mask != new_mask) {
    bool dropped = (old_mask & ~new_mask) != 0;
    bool do_inode = (new_mask & ~inode->i_fsnotify_mask) != 0;
    if (dropped || do_inode) fsnotify_recalc_inode_mask(inode);
  }
  int ret = container_of(fsn_mark, inotify_inode_mark, fsn_mark)->wd;
  fsnotify_put_mark(fsn_mark);
  return ret;
}

int inotify_new_watch(fsnotify_group* group, inode* inode, u32 arg) {
  auto* tmp = static_cast<inotify_inode_mark*>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
  if (!tmp) return -ENOMEM;
  fsnotify_init_mark(&tmp->fsn_mark, inotify_free_mark);
  tmp->fsn_mark.mask = inotify_arg_to_mask(arg);
  tmp->wd = -1;
  int ret = -ENOSPC;
  if (atomic_read(&group->inotify_data.user->inotify_watches) < inotify_max_user_watches) {
    idr_preload(GFP_KERNEL);
    spin_lock(&group->inotify_data.idr_lock);
    ret = idr_alloc(&group->inotify_data.idr, tmp, group->inotify_data.last_wd + 1, 0, GFP_NOWAIT);
    if (ret >= 0) {
      tmp->wd = ret;
      group->inotify_data.last_wd = ret;
      fsnotify_get_mark(&tmp->fsn_mark);  // the map's reference
    }
    spin_unlock(&group->inotify_data.idr_lock);
    if (ret >= 0) {
      int err = fsnotify_add_mark(&tmp->fsn_mark, group, inode, nullptr, 0);
      if (err) {
        inotify_remove_from_idr(group, tmp);
        ret = err;
      } else {
        atomic_inc(&group->inotify_data.user->inotify_watches);
        ret = tmp->wd;
      }
    }
  }
  fsnotify_put_mark(&tmp->fsn_mark);
  return ret;
}

int inotify_update_watch(fsnotify_group* group, inode* inode, u32 arg) {
  for (;;) {
    int ret = inotify_update_existing_watch(group, inode, arg);
    if (ret == -ENOENT) ret = inotify_new_watch(group, inode, arg);
    if (ret != -EEXIST) return ret;
  }
}

// ---- The file -------------------------------------------------------------------------------

ssize_t copy_event_to_user(fsnotify_group* group, fsnotify_event* event, u32 buf) {
  struct {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
  } rec;
  rec.wd = -1;
  spin_lock(&event->lock);
  fsnotify_event_private_data* fsn_priv = fsnotify_remove_priv_from_event(group, event);
  spin_unlock(&event->lock);
  if (fsn_priv) {
    rec.wd = container_of(fsn_priv, inotify_event_private_data, fsnotify_event_priv_data)->wd;
    inotify_fsnotify_ops.free_event_priv(fsn_priv);
  }
  u32 name_len = round_event_name_len(event);
  rec.len = name_len;
  rec.mask = inotify_mask_to_arg(event->mask);
  rec.cookie = event->sync_cookie;
  if (copy_to_user(buf, &rec, EVENT_HEADER)) return -EFAULT;
  if (name_len) {
    u32 len_to_zero = name_len - static_cast<u32>(event->name_len);
    if (copy_to_user(buf + EVENT_HEADER, event->file_name, static_cast<u32>(event->name_len))) return -EFAULT;
    const char zeros[EVENT_HEADER] = {};
    if (copy_to_user(buf + EVENT_HEADER + static_cast<u32>(event->name_len), zeros, len_to_zero)) return -EFAULT;
  }
  return EVENT_HEADER + name_len;
}

// The first event if it fits in count (removed from the queue), an error
// pointer of -EINVAL when it does not, or null when the queue is empty.
fsnotify_event* get_one_event(fsnotify_group* group, size_t count) {
  if (fsnotify_notify_queue_is_empty(group)) return nullptr;
  fsnotify_event* event = fsnotify_peek_notify_event(group);
  if (event_size(event) > count) return static_cast<fsnotify_event*>(ERR_PTR(-EINVAL));
  fsnotify_remove_notify_event(group);
  return event;
}

ssize_t inotify_read(file* f, u32 buf, size_t count, s64*) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  u32 start = buf;
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(&group->notification_waitq, &wait);
  ssize_t ret = 0;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    mutex_lock(&group->notification_mutex);
    fsnotify_event* kevent = get_one_event(group, count);
    mutex_unlock(&group->notification_mutex);
    if (kevent) {
      ret = PTR_ERR(kevent);
      if (IS_ERR(kevent)) break;
      ret = copy_event_to_user(group, kevent, buf);
      fsnotify_put_event(kevent);
      if (ret < 0) break;
      buf += static_cast<u32>(ret);
      count -= static_cast<size_t>(ret);
      continue;
    }
    ret = -EAGAIN;
    if (f->f_flags & O_NONBLOCK) break;
    ret = -ERESTARTSYS;
    if (signal_pending(get_current())) break;
    if (start != buf) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&group->notification_waitq, &wait);
  if (start != buf && ret != -EFAULT) ret = static_cast<ssize_t>(buf - start);
  return ret;
}

u32 inotify_poll(file* f, poll_table* wait) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  poll_wait(f, &group->notification_waitq, wait);
  mutex_lock(&group->notification_mutex);
  u32 ret = fsnotify_notify_queue_is_empty(group) ? 0 : (POLLIN | POLLRDNORM);
  mutex_unlock(&group->notification_mutex);
  return ret;
}

s32 inotify_ioctl(file* f, u32 cmd, u32 arg) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  if (cmd != FIONREAD) return -ENOTTY;
  u32 send_len = 0;
  mutex_lock(&group->notification_mutex);
  fsnotify_event_holder* holder;
  list_for_each_entry(holder, &group->notification_list, event_list) send_len += event_size(holder->event);
  mutex_unlock(&group->notification_mutex);
  return copy_to_user(arg, &send_len, sizeof send_len) ? -EFAULT : 0;
}

int inotify_release(inode*, file* f) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  if (f->f_flags & FASYNC) fsnotify_fasync(-1, f, 0);
  fsnotify_destroy_group(group);
  return 0;
}

int inotify_show_fdinfo(seq_file* m, file* f) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  int ret = 0;
  mutex_lock(&group->mark_mutex);
  fsnotify_mark* mark;
  list_for_each_entry(mark, &group->marks_list, g_list) {
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_INODE) || !mark->i_inode) continue;
    inode* ino = igrab(mark->i_inode);
    if (!ino) continue;
    auto* i_mark = container_of(mark, inotify_inode_mark, fsn_mark);
    ret = seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd,
                     static_cast<unsigned long>(ino->i_ino), ino->i_sb->s_dev, mark->mask, mark->ignored_mask);
    if (!ret) ret = seq_putc(m, '\n');
    iput(ino);
    if (ret) break;
  }
  mutex_unlock(&group->mark_mutex);
  return ret;
}

const file_operations inotify_fops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .read = inotify_read,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = inotify_release,
    .fsync = nullptr,
    .aio_fsync = nullptr,
    .fasync = fsnotify_fasync,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = inotify_show_fdinfo,
};

fsnotify_group* inotify_new_group(u32 max_events) {
  fsnotify_group* group = fsnotify_alloc_group(&inotify_fsnotify_ops);
  if (IS_ERR(group)) return group;
  group->max_events = max_events;
  spin_lock_init(&group->inotify_data.idr_lock);
  idr_init(&group->inotify_data.idr);
  group->inotify_data.last_wd = 0;
  group->inotify_data.user = get_uid(current_cred()->user);
  if (atomic_add_return(1, &group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
    fsnotify_destroy_group(group);
    return static_cast<fsnotify_group*>(ERR_PTR(-EMFILE));
  }
  return group;
}

}  // namespace

void inotify_ignored_and_remove_idr(fsnotify_mark* fsn_mark, fsnotify_group* group) {
  auto* i_mark = container_of(fsn_mark, inotify_inode_mark, fsn_mark);
  fsnotify_event* ignored =
      fsnotify_create_event(nullptr, FSN_IN_IGNORED, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0, GFP_NOFS);
  if (ignored) {
    auto* priv = static_cast<inotify_event_private_data*>(kmem_cache_alloc(event_priv_cachep, GFP_NOFS));
    if (priv) {
      fsnotify_get_group(group);
      priv->fsnotify_event_priv_data.group = group;
      INIT_LIST_HEAD(&priv->fsnotify_event_priv_data.event_list);
      priv->wd = i_mark->wd;
      fsnotify_event* added = fsnotify_add_notify_event(group, ignored, &priv->fsnotify_event_priv_data, nullptr);
      if (added) {
        inotify_fsnotify_ops.free_event_priv(&priv->fsnotify_event_priv_data);
        if (!IS_ERR(added)) fsnotify_put_event(added);
      }
    }
    fsnotify_put_event(ignored);
  }
  inotify_remove_from_idr(group, i_mark);
  atomic_sub(1, &group->inotify_data.user->inotify_watches);
}

s32 sys_inotify_init1(u32 flags) {
  if (flags & ~(IN_CLOEXEC | IN_NONBLOCK)) return -EINVAL;
  fsnotify_group* group = inotify_new_group(static_cast<u32>(inotify_max_queued_events));
  if (IS_ERR(group)) return static_cast<s32>(PTR_ERR(group));
  int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
  if (ret < 0) fsnotify_destroy_group(group);
  return ret;
}

s32 sys_inotify_init() { return sys_inotify_init1(0); }

s32 sys_inotify_add_watch(u32 fd, u32 pathname, u32 mask) {
  if (!(mask & IN_ALL_ACCEPTED)) return -EINVAL;
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int ret = -EINVAL;
  if (f->f_op == &inotify_fops) {
    u32 flags = 0;
    if (!(mask & IN_DONT_FOLLOW)) flags |= WALK_FOLLOW;
    if (mask & IN_ONLYDIR) flags |= WALK_DIRECTORY;
    path p;
    ret = user_path_at(AT_FDCWD, pathname, flags, &p);
    if (!ret) {
      ret = inode_permission(p.dentry->d_inode, MAY_READ);
      if (!ret) ret = inotify_update_watch(static_cast<fsnotify_group*>(f->private_data), p.dentry->d_inode, mask);
      path_put(&p);
    }
  }
  fput_light(f, fput_needed);
  return ret;
}

s32 sys_inotify_rm_watch(u32 fd, s32 wd) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int ret = -EINVAL;
  if (f->f_op == &inotify_fops) {
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    inotify_inode_mark* i_mark = inotify_idr_find(group, wd);
    if (i_mark) {
      fsnotify_destroy_mark(&i_mark->fsn_mark, group);
      fsnotify_put_mark(&i_mark->fsn_mark);
      ret = 0;
    }
  }
  fput_light(f, fput_needed);
  return ret;
}

int inotify_user_setup() {
  if (inotify_inode_mark_cachep) return 0;
  inotify_inode_mark_cachep =
      kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC, nullptr);
  event_priv_cachep =
      kmem_cache_create("inotify_event_private_data", sizeof(inotify_event_private_data), 0, SLAB_PANIC, nullptr);
  inotify_max_queued_events = 16384;
  inotify_max_user_instances = 128;
  inotify_max_user_watches = 8192;
  return 0;
}
device_initcall(inotify_user_setup);

}  // namespace zelvo
