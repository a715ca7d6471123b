// The dispatch of file-system events: the marks of the inode and of the
// mount concerned are walked together in group order, so that one group
// sees one call per event, and one shared event record is built on first
// need. Marks are found without locks inside the SRCU read section.
#include <zelvo/dcache.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/init.h>
#include <zelvo/mount.h>
#include <zelvo/panic.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/srcu.h>

#include "fsnotify.h"
#include "../inode_internal.h"

namespace zelvo {

srcu_struct fsnotify_mark_srcu;

namespace {

atomic_t fsnotify_sync_cookie;

fsnotify_mark* first_mark(hlist_head* head) {
  hlist_node* node = rcu_dereference(head->first);
  return node ? hlist_entry(node, fsnotify_mark, obj_list) : nullptr;
}

fsnotify_mark* next_mark(fsnotify_mark* mark) {
  hlist_node* node = rcu_dereference(mark->obj_list.next);
  return node ? hlist_entry(node, fsnotify_mark, obj_list) : nullptr;
}

struct dispatch {
  inode* to_tell;
  u32 mask;
  void* data;
  int data_is;
  const char* file_name;
  u32 cookie;
  fsnotify_event* event = nullptr;
};

int send_to_group(dispatch* d, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark) {
  u32 test_mask = d->mask & ~FSN_EVENT_ON_CHILD;
  if (d->mask & FSN_MODIFY) {
    // A modification clears ignore masks that do not survive one.
    if (inode_mark && !(inode_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)) inode_mark->ignored_mask = 0;
    if (vfsmount_mark && !(vfsmount_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
      vfsmount_mark->ignored_mask = 0;
  }
  u32 inode_test = 0, vfsmount_test = 0;
  if (inode_mark) inode_test = test_mask & inode_mark->mask & ~inode_mark->ignored_mask;
  if (vfsmount_mark) {
    vfsmount_test = test_mask & vfsmount_mark->mask & ~vfsmount_mark->ignored_mask;
    if (inode_mark) vfsmount_test &= ~inode_mark->ignored_mask;
  }
  if (!inode_test && !vfsmount_test) return 0;
  fsnotify_group* group = vfsmount_mark ? vfsmount_mark->group : inode_mark->group;
  if (!group->ops->should_send_event(group, d->to_tell, inode_mark, vfsmount_mark, d->mask, d->data, d->data_is))
    return 0;
  if (!d->event) {
    d->event = fsnotify_create_event(d->to_tell, d->mask, d->data, d->data_is, d->file_name, d->cookie, GFP_KERNEL);
    if (!d->event) return -ENOMEM;
  }
  return group->ops->handle_event(group, inode_mark, vfsmount_mark, d->event);
}

}  // namespace

int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const char* file_name, u32 cookie) {
  u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
  mount* mnt = nullptr;
  if (data_is == FSNOTIFY_EVENT_PATH) mnt = real_mount(static_cast<path*>(data)->mnt);
  u32 inode_mask = __atomic_load_n(&to_tell->i_fsnotify_mask, __ATOMIC_RELAXED);
  u32 mnt_mask = mnt ? __atomic_load_n(&mnt->mnt_fsnotify_mask, __ATOMIC_RELAXED) : 0;
  if (!(mask & FSN_MODIFY) && !(test_mask & inode_mask) && !(test_mask & mnt_mask)) return 0;
  // With no mark on either object there is nobody to tell and no ignore
  // mask for a modification to clear.
  if (hlist_empty(&to_tell->i_fsnotify_marks) && (!mnt || hlist_empty(&mnt->mnt_fsnotify_marks))) return 0;
  dispatch d = {to_tell, mask, data, data_is, file_name, cookie};
  int ret = 0;
  int idx = srcu_read_lock(&fsnotify_mark_srcu);
  fsnotify_mark* im = nullptr;
  fsnotify_mark* mm = nullptr;
  if ((mask & FSN_MODIFY) || (test_mask & inode_mask)) im = first_mark(&to_tell->i_fsnotify_marks);
  if (mnt && ((mask & FSN_MODIFY) || (test_mask & mnt_mask))) {
    mm = first_mark(&mnt->mnt_fsnotify_marks);
    im = first_mark(&to_tell->i_fsnotify_marks);
  }
  while (im || mm) {
    fsnotify_group* ig = im ? im->group : nullptr;
    fsnotify_group* mg = mm ? mm->group : nullptr;
    fsnotify_mark* send_im = nullptr;
    fsnotify_mark* send_mm = nullptr;
    // An exhausted list counts as lower than any group.
    if (ig && (!mg || reinterpret_cast<uintptr_t>(ig) > reinterpret_cast<uintptr_t>(mg))) {
      send_im = im;
    } else if (mg && (!ig || reinterpret_cast<uintptr_t>(mg) > reinterpret_cast<uintptr_t>(ig))) {
      send_mm = mm;
    } else {
      send_im = im;
      send_mm = mm;
    }
    ret = send_to_group(&d, send_im, send_mm);
    if (ret && (mask & FSN_PERM_EVENTS)) break;
    ret = 0;
    if (send_im) im = next_mark(im);
    if (send_mm) mm = next_mark(mm);
  }
  srcu_read_unlock(&fsnotify_mark_srcu, idx);
  if (d.event) fsnotify_put_event(d.event);
  return ret;
}

int __fsnotify_parent(path* p, dentry* d, u32 mask) {
  if (!d) d = p->dentry;
  if (!(d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED)) return 0;
  dentry* parent = dget_parent(d);
  inode* p_inode = parent->d_inode;
  int ret = 0;
  u32 p_mask = p_inode->i_fsnotify_mask;
  if (!(p_mask & FSN_EVENT_ON_CHILD) || !(p_mask & FSN_EVENTS_POSS_ON_CHILD)) {
    // The flag is stale: the directory no longer wants its children's events.
    __fsnotify_update_child_dentry_flags(p_inode);
  } else if (p_mask & mask) {
    mask |= FSN_EVENT_ON_CHILD;
    if (p) {
      ret = fsnotify(p_inode, mask, p, FSNOTIFY_EVENT_PATH, d->d_name.name, 0);
    } else {
      ret = fsnotify(p_inode, mask, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
    }
  }
  dput(parent);
  return ret;
}

u32 fsnotify_get_cookie() { return static_cast<u32>(atomic_add_return(1, &fsnotify_sync_cookie)); }

void __fsnotify_inode_delete(inode* inode) { fsnotify_clear_marks_by_inode(inode); }

void __fsnotify_vfsmount_delete(vfsmount* mnt) { fsnotify_clear_marks_by_mount(mnt); }

void __fsnotify_update_child_dentry_flags(inode* inode) {
  if (!S_ISDIR(inode->i_mode)) return;
  bool watched = (inode->i_fsnotify_mask & FSN_EVENT_ON_CHILD) && (inode->i_fsnotify_mask & FSN_EVENTS_POSS_ON_CHILD);
  spin_lock(&inode->i_lock);
  dentry* alias;
  hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
    spin_lock(&alias->d_lock);
    dentry* child;
    list_for_each_entry(child, &alias->d_subdirs, d_child) {
      if (!child->d_inode) continue;
      spin_lock(&child->d_lock);
      if (watched) {
        child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
      } else {
        child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
      }
      spin_unlock(&child->d_lock);
    }
    spin_unlock(&alias->d_lock);
  }
  spin_unlock(&inode->i_lock);
}

void fsnotify_unmount_inodes(list_head* list) {
  inode* need_iput = nullptr;
  spin_lock(&inode_sb_list_lock);
  for (list_head* pos = list->next; pos != list;) {
    inode* ino = list_entry(pos, inode, i_sb_list);
    inode* next_i = list_entry(pos->next, inode, i_sb_list);
    pos = pos->next;
    spin_lock(&ino->i_lock);
    if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&ino->i_count)) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    // A reference taken as the next inode last round is this round's.
    if (ino != need_iput) __iget(ino);
    else need_iput = nullptr;
    spin_unlock(&ino->i_lock);
    inode* need_iput_tmp = nullptr;
    if (&next_i->i_sb_list != list) {
      spin_lock(&next_i->i_lock);
      if (atomic_read(&next_i->i_count) && !(next_i->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(next_i);
        need_iput_tmp = next_i;
      }
      spin_unlock(&next_i->i_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (need_iput) iput(need_iput);
    need_iput = need_iput_tmp;
    fsnotify(ino, FSN_UNMOUNT, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(ino);
    iput(ino);
    spin_lock(&inode_sb_list_lock);
  }
  spin_unlock(&inode_sb_list_lock);
  if (need_iput) iput(need_iput);
}

int fsnotify_init() {
  static bool done;
  if (done) return 0;
  done = true;
  if (init_srcu_struct(&fsnotify_mark_srcu)) panic("initializing fsnotify_mark_srcu");
  return 0;
}
core_initcall(fsnotify_init);

}  // namespace zelvo
