// Marks: what a group wants to hear about one inode or mount. A mark is
// attached to its object and its group, found without locks by the
// dispatch, and on destruction handed to the "fsnotify_mark" thread, which
// drops the attachment reference only after an SRCU grace period, so no
// dispatch still standing on it sees it freed.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/mount.h>
#include <zelvo/panic.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "fsnotify.h"

namespace zelvo {

namespace {

spinlock destroy_lock;
list_head destroy_list = {&destroy_list, &destroy_list};
waitqueue_head destroy_waitq;

void queue_for_destruction(fsnotify_mark* mark) {
  spin_lock(&destroy_lock);
  list_add(&mark->destroy_list, &destroy_list);
  spin_unlock(&destroy_lock);
  wake_up(&destroy_waitq);
}

int fsnotify_mark_destroy(void*) {
  for (;;) {
    list_head private_list;
    INIT_LIST_HEAD(&private_list);
    spin_lock(&destroy_lock);
    // Take the whole list over.
    if (!list_empty(&destroy_list)) {
      private_list.next = destroy_list.next;
      private_list.prev = destroy_list.prev;
      private_list.next->prev = &private_list;
      private_list.prev->next = &private_list;
      INIT_LIST_HEAD(&destroy_list);
    }
    spin_unlock(&destroy_lock);
    synchronize_srcu(&fsnotify_mark_srcu);
    while (!list_empty(&private_list)) {
      fsnotify_mark* mark = list_entry(private_list.next, fsnotify_mark, destroy_list);
      list_del_init(&mark->destroy_list);
      fsnotify_put_mark(mark);
    }
    wait_event_interruptible(&destroy_waitq, [] {
      spin_lock(&destroy_lock);
      bool any = !list_empty(&destroy_list);
      spin_unlock(&destroy_lock);
      return any;
    });
  }
  return 0;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark*)) {
  memset(mark, 0, sizeof(*mark));
  spin_lock_init(&mark->lock);
  atomic_set(&mark->refcnt, 1);
  INIT_LIST_HEAD(&mark->g_list);
  INIT_LIST_HEAD(&mark->free_list);
  INIT_LIST_HEAD(&mark->destroy_list);
  mark->free_mark = free_mark;
}

void fsnotify_get_mark(fsnotify_mark* mark) { atomic_inc(&mark->refcnt); }

void fsnotify_put_mark(fsnotify_mark* mark) {
  if (atomic_dec_return(&mark->refcnt)) return;
  if (mark->group) fsnotify_put_group(mark->group);
  mark->free_mark(mark);
}

void fsnotify_duplicate_mark(fsnotify_mark* dst, fsnotify_mark* src) {
  dst->i_inode = src->i_inode;
  dst->group = src->group;
  if (dst->group) fsnotify_get_group(dst->group);
  dst->mask = src->mask;
  dst->free_mark = src->free_mark;
}

void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask) {
  mark->mask = mask;
  if ((mark->flags & FSNOTIFY_MARK_FLAG_INODE) && mask && !(mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED)) {
    // The mark holds the inode while it wants events.
    if (igrab(mark->i_inode)) mark->flags |= FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
  }
}

void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask) { mark->ignored_mask = mask; }

// ---- Attaching and destroying ------------------------------------------------------------

int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_group* group, inode* inode, vfsmount* mnt,
                             int allow_dups) {
  BUG_ON(!inode == !mnt);
  spin_lock(&mark->lock);
  mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE;
  fsnotify_get_group(group);
  mark->group = group;
  list_add(&mark->g_list, &group->marks_list);
  atomic_inc(&group->num_marks);
  fsnotify_get_mark(mark);  // the attachment's reference
  int ret = inode ? fsnotify_add_inode_mark(mark, group, inode, allow_dups)
                  : fsnotify_add_vfsmount_mark(mark, group, mnt, allow_dups);
  if (ret) {
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    list_del_init(&mark->g_list);
    fsnotify_put_group(group);
    mark->group = nullptr;
    atomic_sub(1, &group->num_marks);
    spin_unlock(&mark->lock);
    queue_for_destruction(mark);
    return ret;
  }
  fsnotify_set_mark_mask_locked(mark, mark->mask);
  spin_unlock(&mark->lock);
  if (inode) __fsnotify_update_child_dentry_flags(inode);
  return 0;
}

int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_group* group, inode* inode, vfsmount* mnt, int allow_dups) {
  mutex_lock(&group->mark_mutex);
  int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
  mutex_unlock(&group->mark_mutex);
  return ret;
}

void fsnotify_destroy_mark_locked(fsnotify_mark* mark, fsnotify_group* group) {
  spin_lock(&mark->lock);
  if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
    // Another destroyer won.
    spin_unlock(&mark->lock);
    return;
  }
  mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
  inode* pinned = nullptr;
  if (mark->flags & FSNOTIFY_MARK_FLAG_INODE) {
    pinned = (mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED) ? mark->i_inode : nullptr;
    fsnotify_destroy_inode_mark(mark);
  } else if (mark->flags & FSNOTIFY_MARK_FLAG_VFSMOUNT) {
    fsnotify_destroy_vfsmount_mark(mark);
  } else {
    BUG();
  }
  mark->flags &= ~FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
  list_del_init(&mark->g_list);
  spin_unlock(&mark->lock);
  if (pinned) iput(pinned);
  mutex_unlock(&group->mark_mutex);
  queue_for_destruction(mark);
  if (group->ops->freeing_mark) group->ops->freeing_mark(mark, group);
  atomic_sub(1, &group->num_marks);
  mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group) {
  mutex_lock(&group->mark_mutex);
  fsnotify_destroy_mark_locked(mark, group);
  mutex_unlock(&group->mark_mutex);
}

void fsnotify_clear_marks_by_group_flags(fsnotify_group* group, u32 flags) {
  mutex_lock(&group->mark_mutex);
  for (;;) {
    fsnotify_mark* found = nullptr;
    fsnotify_mark* mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
      if (mark->flags & flags) {
        found = mark;
        break;
      }
    }
    if (!found) break;
    fsnotify_get_mark(found);
    fsnotify_destroy_mark_locked(found, group);
    fsnotify_put_mark(found);
  }
  mutex_unlock(&group->mark_mutex);
}

void fsnotify_clear_marks_by_group(fsnotify_group* group) { fsnotify_clear_marks_by_group_flags(group, ~0u); }
void fsnotify_clear_inode_marks_by_group(fsnotify_group* group) {
  fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_INODE);
}
void fsnotify_clear_vfsmount_marks_by_group(fsnotify_group* group) {
  fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_VFSMOUNT);
}

namespace {

// Destroys the marks gathered on a private list by an object's clearing.
void destroy_gathered(list_head* free_list) {
  while (!list_empty(free_list)) {
    fsnotify_mark* mark = list_entry(free_list->next, fsnotify_mark, free_list);
    list_del_init(&mark->free_list);
    spin_lock(&mark->lock);
    fsnotify_group* group = mark->group;
    if (group) fsnotify_get_group(group);
    spin_unlock(&mark->lock);
    if (group) {
      fsnotify_destroy_mark(mark, group);
      fsnotify_put_group(group);
    }
    fsnotify_put_mark(mark);
  }
}

}  // namespace

void fsnotify_clear_marks_by_inode(inode* inode) {
  list_head free_list;
  INIT_LIST_HEAD(&free_list);
  spin_lock(&inode->i_lock);
  for (hlist_node* n = inode->i_fsnotify_marks.first; n; n = n->next) {
    fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
    list_add(&mark->free_list, &free_list);
    fsnotify_get_mark(mark);
  }
  spin_unlock(&inode->i_lock);
  destroy_gathered(&free_list);
}

void fsnotify_clear_marks_by_mount(vfsmount* mnt) {
  list_head free_list;
  INIT_LIST_HEAD(&free_list);
  mount* m = real_mount(mnt);
  spin_lock(&mnt->mnt_root->d_lock);
  for (hlist_node* n = m->mnt_fsnotify_marks.first; n; n = n->next) {
    fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
    list_add(&mark->free_list, &free_list);
    fsnotify_get_mark(mark);
  }
  spin_unlock(&mnt->mnt_root->d_lock);
  destroy_gathered(&free_list);
}

int fsnotify_mark_init() {
  static bool started;
  if (started) return 0;
  started = true;
  spin_lock_init(&destroy_lock);
  init_waitqueue_head(&destroy_waitq);
  task_struct* t = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
  if (IS_ERR(t)) panic("unable to start fsnotify mark destruction thread.");
  return 0;
}
device_initcall(fsnotify_mark_init);

}  // namespace zelvo
