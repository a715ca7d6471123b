// Groups: one listener with its hooks, its marks and its event queue.
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/slab.h>

#include "fsnotify.h"

namespace zelvo {

fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops) {
  auto* group = static_cast<fsnotify_group*>(kzalloc(sizeof(fsnotify_group), GFP_KERNEL));
  if (!group) return static_cast<fsnotify_group*>(ERR_PTR(-ENOMEM));
  atomic_set(&group->refcnt, 1);
  mutex_init(&group->notification_mutex);
  INIT_LIST_HEAD(&group->notification_list);
  init_waitqueue_head(&group->notification_waitq);
  group->max_events = 0xFFFFFFFFu;
  mutex_init(&group->mark_mutex);
  INIT_LIST_HEAD(&group->marks_list);
  group->ops = ops;
  return group;
}

void fsnotify_get_group(fsnotify_group* group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(fsnotify_group* group) {
  if (atomic_dec_return(&group->refcnt)) return;
  if (group->ops->free_group_priv) group->ops->free_group_priv(group);
  kfree(group);
}

void fsnotify_destroy_group(fsnotify_group* group) {
  fsnotify_clear_marks_by_group(group);
  // No dispatch may still reach the group through one of its marks.
  synchronize_srcu(&fsnotify_mark_srcu);
  fsnotify_flush_notify(group);
  fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, file* f, int on) {
  auto* group = static_cast<fsnotify_group*>(f->private_data);
  return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

}  // namespace zelvo
