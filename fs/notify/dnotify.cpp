// Directory notification: F_NOTIFY on an open directory asks for a signal
// when something in it is accessed, modified, created, deleted, renamed or
// changes attributes. One group holds every watch; each watched directory
// carries one mark with a chain of requests, one per open file and
// descriptor table. A request fires once unless it asked to stay.
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>

namespace zelvo {

int dir_notify_enable = 1;

namespace {

struct dnotify_struct {
  dnotify_struct* dn_next;
  u32 dn_mask;
  int dn_fd;
  file* dn_filp;
  void* dn_owner;
};

struct dnotify_mark {
  fsnotify_mark fsn_mark;
  dnotify_struct* dn;
};

kmem_cache* dnotify_struct_cache;
kmem_cache* dnotify_mark_cache;
fsnotify_group* dnotify_group;
mutex dnotify_mark_mutex;

dnotify_mark* to_dn_mark(fsnotify_mark* m) { return container_of(m, dnotify_mark, fsn_mark); }

// Under the mark's lock: the union of the requests' masks.
void dnotify_recalc_inode_mask(fsnotify_mark* fsn_mark) {
  dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
  u32 old_mask = fsn_mark->mask;
  u32 new_mask = 0;
  for (dnotify_struct* dn = dn_mark->dn; dn; dn = dn->dn_next) new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
  fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
  if (old_mask == new_mask) return;
  if (fsn_mark->i_inode) fsnotify_recalc_inode_mask(fsn_mark->i_inode);
}

bool dnotify_should_send_event(fsnotify_group*, inode* to_tell, fsnotify_mark*, fsnotify_mark*, u32, void*, int) {
  return S_ISDIR(to_tell->i_mode);
}

int dnotify_handle_event(fsnotify_group*, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                         fsnotify_event* event) {
  BUG_ON(vfsmount_mark);
  dnotify_mark* dn_mark = to_dn_mark(inode_mark);
  u32 test_mask = event->mask & ~FSN_EVENT_ON_CHILD;
  spin_lock(&inode_mark->lock);
  dnotify_struct** prev = &dn_mark->dn;
  dnotify_struct* dn;
  while ((dn = *prev)) {
    if (!(dn->dn_mask & test_mask)) {
      prev = &dn->dn_next;
      continue;
    }
    send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, __SI_POLL | POLL_MSG);
    if (dn->dn_mask & FSN_DN_MULTISHOT) {
      prev = &dn->dn_next;
    } else {
      *prev = dn->dn_next;
      kmem_cache_free(dnotify_struct_cache, dn);
      dnotify_recalc_inode_mask(inode_mark);
    }
  }
  spin_unlock(&inode_mark->lock);
  return 0;
}

void dnotify_free_mark(fsnotify_mark* fsn_mark) {
  dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
  BUG_ON(dn_mark->dn);
  kmem_cache_free(dnotify_mark_cache, dn_mark);
}

const fsnotify_ops dnotify_fsnotify_ops = {
    .should_send_event = dnotify_should_send_event,
    .handle_event = dnotify_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event_priv = nullptr,
};

u32 convert_arg(u32 arg) {
  u32 mask = FSN_EVENT_ON_CHILD;
  if (arg & DN_MULTISHOT) mask |= FSN_DN_MULTISHOT;
  if (arg & DN_DELETE) mask |= FSN_DELETE | FSN_MOVED_FROM;
  if (arg & DN_MODIFY) mask |= FSN_MODIFY;
  if (arg & DN_ACCESS) mask |= FSN_ACCESS;
  if (arg & DN_ATTRIB) mask |= FSN_ATTRIB;
  if (arg & DN_RENAME) mask |= FSN_DN_RENAME;
  if (arg & DN_CREATE) mask |= FSN_CREATE | FSN_MOVED_TO;
  return mask;
}

bool fd_refers(int fd, file* filp) {
  files_struct* files = get_current()->files;
  spin_lock(&files->file_lock);
  fdtable* fdt = files_fdtable(files);
  file* f = static_cast<u32>(fd) < fdt->max_fds ? fdt->fd[fd] : nullptr;
  spin_unlock(&files->file_lock);
  return f == filp;
}

}  // namespace

void dnotify_flush(file* filp, void* owner) {
  inode* inode = file_inode(filp);
  if (!S_ISDIR(inode->i_mode) || !dnotify_group) return;
  fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
  if (!fsn_mark) return;
  dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
  mutex_lock(&dnotify_mark_mutex);
  spin_lock(&fsn_mark->lock);
  for (dnotify_struct** prev = &dn_mark->dn; *prev; prev = &(*prev)->dn_next) {
    dnotify_struct* dn = *prev;
    if (dn->dn_owner == owner && dn->dn_filp == filp) {
      *prev = dn->dn_next;
      kmem_cache_free(dnotify_struct_cache, dn);
      dnotify_recalc_inode_mask(fsn_mark);
      break;
    }
  }
  bool empty = !dn_mark->dn;
  spin_unlock(&fsn_mark->lock);
  if (empty) fsnotify_destroy_mark(fsn_mark, dnotify_group);
  mutex_unlock(&dnotify_mark_mutex);
  fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, file* filp, u32 arg) {
  if (!dir_notify_enable) return -EINVAL;
  void* owner = get_current()->files;
  if (!(arg & ~DN_MULTISHOT)) {
    dnotify_flush(filp, owner);
    return 0;
  }
  inode* inode = file_inode(filp);
  if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
  auto* dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
  if (!dn) return -ENOMEM;
  auto* new_dn_mark = static_cast<dnotify_mark*>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
  if (!new_dn_mark) {
    kmem_cache_free(dnotify_struct_cache, dn);
    return -ENOMEM;
  }
  u32 mask = convert_arg(arg);
  fsnotify_mark* new_fsn_mark = &new_dn_mark->fsn_mark;
  fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
  new_fsn_mark->mask = mask;
  new_dn_mark->dn = nullptr;

  mutex_lock(&dnotify_mark_mutex);
  fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
  bool used_new = false;
  if (!fsn_mark) {
    int error = fsnotify_add_mark(new_fsn_mark, dnotify_group, inode, nullptr, 0);
    if (error) {
      mutex_unlock(&dnotify_mark_mutex);
      kmem_cache_free(dnotify_struct_cache, dn);
      fsnotify_put_mark(new_fsn_mark);
      return error;
    }
    fsn_mark = new_fsn_mark;
    used_new = true;
  }
  dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
  spin_lock(&fsn_mark->lock);
  int error = 0;
  bool destroy = false;
  if (!fd_refers(fd, filp)) {
    // A close came first: give up quietly.
    destroy = used_new;
  } else {
    error = __f_setown(filp, task_pid(get_current()), FOWN_PROCESS, 0);
    if (error) {
      destroy = used_new;
    } else {
      dnotify_struct* odn;
      for (odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == owner && odn->dn_filp == filp) break;
      }
      if (odn) {
        odn->dn_fd = fd;
        odn->dn_mask |= mask;
      } else {
        dn->dn_mask = mask;
        dn->dn_fd = fd;
        dn->dn_filp = filp;
        dn->dn_owner = owner;
        dn->dn_next = dn_mark->dn;
        dn_mark->dn = dn;
        dn = nullptr;
      }
      dnotify_recalc_inode_mask(fsn_mark);
    }
  }
  spin_unlock(&fsn_mark->lock);
  if (destroy) fsnotify_destroy_mark(fsn_mark, dnotify_group);
  mutex_unlock(&dnotify_mark_mutex);
  if (dn) kmem_cache_free(dnotify_struct_cache, dn);
  fsnotify_put_mark(fsn_mark);
  if (!used_new) fsnotify_put_mark(new_fsn_mark);
  return error;
}

int dnotify_init() {
  if (dnotify_group) return 0;
  mutex_init(&dnotify_mark_mutex);
  dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
  dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLAB_PANIC, nullptr);
  dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
  if (IS_ERR(dnotify_group)) panic("unable to allocate fsnotify group for dnotify\n");
  return 0;
}
device_initcall(dnotify_init);

}  // namespace zelvo
