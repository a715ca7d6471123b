// Event records and the per-group queue: one record is shared by every
// group of a dispatch and queued on the first group through its embedded
// holder; a full queue gets the shared overflow event instead, and a merge
// function may fold a new event into the one at the tail.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/init.h>
#include <zelvo/mount.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fsnotify.h"

namespace zelvo {

fsnotify_event* q_overflow_event;

namespace {

kmem_cache* fsnotify_event_cachep;
kmem_cache* fsnotify_event_holder_cachep;

bool holder_free(const fsnotify_event_holder* holder) { return list_empty(&holder->event_list); }

}  // namespace

// ---- Events --------------------------------------------------------------------------------

void fsnotify_get_event(fsnotify_event* event) { atomic_inc(&event->refcnt); }

void fsnotify_put_event(fsnotify_event* event) {
  if (!event || atomic_dec_return(&event->refcnt)) return;
  if (event->data_type == FSNOTIFY_EVENT_PATH) path_put(&event->path);
  BUG_ON(!list_empty(&event->private_data_list));
  kfree(event->file_name);
  put_pid(event->tgid);
  kmem_cache_free(fsnotify_event_cachep, event);
}

fsnotify_event_holder* fsnotify_alloc_event_holder() {
  return static_cast<fsnotify_event_holder*>(kmem_cache_alloc(fsnotify_event_holder_cachep, GFP_KERNEL));
}

void fsnotify_destroy_event_holder(fsnotify_event_holder* holder) {
  if (holder) kmem_cache_free(fsnotify_event_holder_cachep, holder);
}

fsnotify_event* fsnotify_create_event(inode* to_tell, u32 mask, void* data, int data_type, const char* name,
                                      u32 cookie, gfp_t gfp) {
  auto* event = static_cast<fsnotify_event*>(kmem_cache_zalloc(fsnotify_event_cachep, gfp));
  if (!event) return nullptr;
  INIT_LIST_HEAD(&event->holder.event_list);
  atomic_set(&event->refcnt, 1);
  spin_lock_init(&event->lock);
  INIT_LIST_HEAD(&event->private_data_list);
  if (name) {
    event->file_name = kstrdup(name, gfp);
    if (!event->file_name) {
      kmem_cache_free(fsnotify_event_cachep, event);
      return nullptr;
    }
    event->name_len = strlen(event->file_name);
  }
  event->tgid = get_task_pid(get_current()->group_leader, PIDTYPE_PID);
  event->sync_cookie = cookie;
  event->to_tell = to_tell;
  event->data_type = data_type;
  switch (data_type) {
    case FSNOTIFY_EVENT_PATH:
      event->path = *static_cast<path*>(data);
      path_get(&event->path);
      break;
    case FSNOTIFY_EVENT_INODE:
      event->inode = static_cast<inode*>(data);
      break;
    case FSNOTIFY_EVENT_NONE:
      event->inode = nullptr;
      break;
    default:
      BUG();
  }
  event->mask = mask;
  return event;
}

// ---- Queue ----------------------------------------------------------------------------------

fsnotify_event* fsnotify_add_notify_event(fsnotify_group* group, fsnotify_event* event,
                                          fsnotify_event_private_data* priv, fsnotify_merge_t merge) {
  fsnotify_event_holder* holder = nullptr;
  fsnotify_event* added_overflow = nullptr;
  for (;;) {
    if (!holder_free(&event->holder) && !holder) {
      holder = fsnotify_alloc_event_holder();
      if (!holder) return static_cast<fsnotify_event*>(ERR_PTR(-ENOMEM));
    }
    mutex_lock(&group->notification_mutex);
    fsnotify_event* queued = event;
    fsnotify_event_private_data* queued_priv = priv;
    if (group->q_len >= group->max_events) {
      queued = q_overflow_event;
      fsnotify_get_event(queued);
      added_overflow = queued;
      queued_priv = nullptr;
    }
    if (!list_empty(&group->notification_list) && merge) {
      fsnotify_event* merged = merge(&group->notification_list, queued);
      if (merged) {
        mutex_unlock(&group->notification_mutex);
        if (added_overflow) fsnotify_put_event(added_overflow);
        fsnotify_destroy_event_holder(holder);
        return merged;
      }
    }
    spin_lock(&queued->lock);
    fsnotify_event_holder* use = holder;
    if (holder_free(&queued->holder)) {
      use = &queued->holder;
      fsnotify_destroy_event_holder(holder);
      holder = nullptr;
    } else if (!holder) {
      // The embedded holder was taken meanwhile: start again with one.
      spin_unlock(&queued->lock);
      mutex_unlock(&group->notification_mutex);
      if (added_overflow) fsnotify_put_event(added_overflow);
      added_overflow = nullptr;
      holder = fsnotify_alloc_event_holder();
      if (!holder) return static_cast<fsnotify_event*>(ERR_PTR(-ENOMEM));
      continue;
    }
    group->q_len++;
    use->event = queued;
    fsnotify_get_event(queued);
    list_add_tail(&use->event_list, &group->notification_list);
    if (queued_priv) list_add_tail(&queued_priv->event_list, &queued->private_data_list);
    spin_unlock(&queued->lock);
    mutex_unlock(&group->notification_mutex);
    wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, __SI_POLL | POLL_IN);
    return added_overflow;
  }
}

bool fsnotify_notify_queue_is_empty(fsnotify_group* group) { return list_empty(&group->notification_list); }

fsnotify_event* fsnotify_peek_notify_event(fsnotify_group* group) {
  auto* holder = list_entry(group->notification_list.next, fsnotify_event_holder, event_list);
  return holder->event;
}

fsnotify_event* fsnotify_remove_notify_event(fsnotify_group* group) {
  BUG_ON(list_empty(&group->notification_list));
  auto* holder = list_entry(group->notification_list.next, fsnotify_event_holder, event_list);
  fsnotify_event* event = holder->event;
  spin_lock(&event->lock);
  holder->event = nullptr;
  list_del_init(&holder->event_list);
  spin_unlock(&event->lock);
  if (holder != &event->holder) fsnotify_destroy_event_holder(holder);
  group->q_len--;
  return event;
}

fsnotify_event_private_data* fsnotify_remove_priv_from_event(fsnotify_group* group, fsnotify_event* event) {
  fsnotify_event_private_data* priv;
  list_for_each_entry(priv, &event->private_data_list, event_list) {
    if (priv->group == group) {
      list_del_init(&priv->event_list);
      return priv;
    }
  }
  return nullptr;
}

void fsnotify_flush_notify(fsnotify_group* group) {
  mutex_lock(&group->notification_mutex);
  while (!fsnotify_notify_queue_is_empty(group)) {
    fsnotify_event* event = fsnotify_remove_notify_event(group);
    if (group->ops->free_event_priv) {
      spin_lock(&event->lock);
      fsnotify_event_private_data* priv = fsnotify_remove_priv_from_event(group, event);
      spin_unlock(&event->lock);
      if (priv) group->ops->free_event_priv(priv);
    }
    fsnotify_put_event(event);
  }
  mutex_unlock(&group->notification_mutex);
}

int fsnotify_notification_init() {
  if (fsnotify_event_cachep) return 0;
  fsnotify_event_cachep = kmem_cache_create("fsnotify_event", sizeof(fsnotify_event), 0, SLAB_PANIC, nullptr);
  fsnotify_event_holder_cachep =
      kmem_cache_create("fsnotify_event_holder", sizeof(fsnotify_event_holder), 0, SLAB_PANIC, nullptr);
  q_overflow_event = fsnotify_create_event(nullptr, FSN_Q_OVERFLOW, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0,
                                           GFP_KERNEL);
  if (!q_overflow_event) panic("unable to allocate fsnotify q_overflow_event\n");
  return 0;
}
subsys_initcall(fsnotify_notification_init);

}  // namespace zelvo
