// inotify's group hooks: every event is queued with the watch descriptor
// of its mark, merged into an identical event at the queue's tail; a
// one-shot watch goes after its first event.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>

#include "inotify.h"

namespace zelvo {

namespace {

bool event_compare(fsnotify_event* old, fsnotify_event* nw) {
  if (old->mask != nw->mask || old->to_tell != nw->to_tell || old->data_type != nw->data_type ||
      old->name_len != nw->name_len)
    return false;
  switch (old->data_type) {
    case FSNOTIFY_EVENT_INODE:
      if (!old->name_len || !strcmp(old->file_name, nw->file_name)) return true;
      return false;
    case FSNOTIFY_EVENT_PATH:
      return old->path.mnt == nw->path.mnt && old->path.dentry == nw->path.dentry;
    case FSNOTIFY_EVENT_NONE:
      // Overflow events merge; ignored ones never do.
      return old == q_overflow_event || !(old->mask & FSN_IN_IGNORED);
    default:
      return false;
  }
}

fsnotify_event* inotify_merge(list_head* list, fsnotify_event* event) {
  auto* last_holder = list_entry(list->prev, fsnotify_event_holder, event_list);
  fsnotify_event* last = last_holder->event;
  if (!event_compare(last, event)) return nullptr;
  fsnotify_get_event(last);
  return last;
}

bool inotify_should_send_event(fsnotify_group*, inode*, fsnotify_mark* inode_mark, fsnotify_mark*, u32, void* data,
                               int data_type) {
  if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_type == FSNOTIFY_EVENT_PATH) {
    dentry* d = static_cast<path*>(data)->dentry;
    if (d_unlinked(d)) return false;
  }
  return true;
}

int inotify_handle_event(fsnotify_group* group, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                         fsnotify_event* event) {
  BUG_ON(vfsmount_mark);
  auto* i_mark = container_of(inode_mark, inotify_inode_mark, fsn_mark);
  auto* priv = static_cast<inotify_event_private_data*>(kmem_cache_alloc(event_priv_cachep, GFP_KERNEL));
  if (!priv) return -ENOMEM;
  priv->fsnotify_event_priv_data.group = group;
  INIT_LIST_HEAD(&priv->fsnotify_event_priv_data.event_list);
  priv->wd = i_mark->wd;
  fsnotify_get_group(group);
  int ret = 0;
  fsnotify_event* added = fsnotify_add_notify_event(group, event, &priv->fsnotify_event_priv_data, inotify_merge);
  if (added) {
    inotify_fsnotify_ops.free_event_priv(&priv->fsnotify_event_priv_data);
    if (IS_ERR(added)) {
      ret = static_cast<int>(PTR_ERR(added));
    } else {
      fsnotify_put_event(added);
    }
  }
  if (inode_mark->mask & FSN_ONESHOT) fsnotify_destroy_mark(inode_mark, group);
  return ret;
}

void inotify_freeing_mark(fsnotify_mark* fsn_mark, fsnotify_group* group) {
  inotify_ignored_and_remove_idr(fsn_mark, group);
}

int idr_callback(int id, void* p, void* data) {
  auto* fsn_mark = static_cast<fsnotify_mark*>(p);
  static bool warned;
  if (warned) return 0;
  warned = true;
  printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
         id, p, data);
  if (fsn_mark)
    printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", static_cast<void*>(fsn_mark->group),
           static_cast<void*>(fsn_mark->i_inode), container_of(fsn_mark, inotify_inode_mark, fsn_mark)->wd);
  return 0;
}

void inotify_free_group_priv(fsnotify_group* group) {
  idr_for_each(&group->inotify_data.idr, idr_callback, group);
  idr_destroy(&group->inotify_data.idr);
  atomic_sub(1, &group->inotify_data.user->inotify_devs);
  free_uid(group->inotify_data.user);
}

void inotify_free_event_priv(fsnotify_event_private_data* fsn_priv) {
  auto* priv = container_of(fsn_priv, inotify_event_private_data, fsnotify_event_priv_data);
  fsnotify_put_group(fsn_priv->group);
  kmem_cache_free(event_priv_cachep, priv);
}

}  // namespace

const fsnotify_ops inotify_fsnotify_ops = {
    .should_send_event = inotify_should_send_event,
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event_priv = inotify_free_event_priv,
};

}  // namespace zelvo
