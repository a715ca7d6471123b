// Marks on their objects: each inode and mount keeps its marks in one
// list, sorted by group priority and then group address (both higher
// first), and a mask that is the union of the marks' masks. Inode lists
// are guarded by the inode's lock, mount lists by the lock of the mount's
// root dentry; readers walk them under SRCU.
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/mount.h>
#include <zelvo/rculist.h>

#include "fsnotify.h"

namespace zelvo {

namespace {

void hlist_add_before_rcu(hlist_node* node, hlist_node* next) {
  node->pprev = next->pprev;
  node->next = next;
  rcu_assign_pointer(*node->pprev, node);
  next->pprev = &node->next;
}

void hlist_add_after_rcu(hlist_node* prev, hlist_node* node) {
  node->next = prev->next;
  node->pprev = &prev->next;
  rcu_assign_pointer(prev->next, node);
  if (node->next) node->next->pprev = &node->next;
}

// Whether group a sorts before group b.
bool sorts_before(const fsnotify_group* a, const fsnotify_group* b) {
  if (a->priority != b->priority) return a->priority > b->priority;
  return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

int insert_sorted(hlist_head* head, fsnotify_mark* mark, fsnotify_group* group, int allow_dups) {
  if (!head->first) {
    hlist_add_head_rcu(&mark->obj_list, head);
    return 0;
  }
  hlist_node* last = nullptr;
  for (hlist_node* n = head->first; n; n = n->next) {
    fsnotify_mark* lmark = hlist_entry(n, fsnotify_mark, obj_list);
    last = n;
    if (lmark->group == group && !allow_dups) return -EEXIST;
    if (!sorts_before(lmark->group, group) || lmark->group == group) {
      hlist_add_before_rcu(&mark->obj_list, n);
      return 0;
    }
  }
  hlist_add_after_rcu(last, &mark->obj_list);
  return 0;
}

u32 union_of(hlist_head* head) {
  u32 mask = 0;
  for (hlist_node* n = head->first; n; n = n->next) mask |= hlist_entry(n, fsnotify_mark, obj_list)->mask;
  return mask;
}

void unlink_rcu(hlist_node* node) {
  __hlist_del(node);
  node->pprev = nullptr;
}

}  // namespace

int fsnotify_add_inode_mark(fsnotify_mark* mark, fsnotify_group* group, inode* inode, int allow_dups) {
  mark->flags |= FSNOTIFY_MARK_FLAG_INODE;
  spin_lock(&inode->i_lock);
  mark->i_inode = inode;
  int ret = insert_sorted(&inode->i_fsnotify_marks, mark, group, allow_dups);
  if (!ret) inode->i_fsnotify_mask = union_of(&inode->i_fsnotify_marks);
  if (ret) mark->i_inode = nullptr;
  spin_unlock(&inode->i_lock);
  return ret;
}

int fsnotify_add_vfsmount_mark(fsnotify_mark* mark, fsnotify_group* group, vfsmount* mnt, int allow_dups) {
  mount* m = real_mount(mnt);
  mark->flags |= FSNOTIFY_MARK_FLAG_VFSMOUNT;
  spin_lock(&mnt->mnt_root->d_lock);
  mark->m_mnt = mnt;
  int ret = insert_sorted(&m->mnt_fsnotify_marks, mark, group, allow_dups);
  if (!ret) m->mnt_fsnotify_mask = union_of(&m->mnt_fsnotify_marks);
  if (ret) mark->m_mnt = nullptr;
  spin_unlock(&mnt->mnt_root->d_lock);
  return ret;
}

void fsnotify_destroy_inode_mark(fsnotify_mark* mark) {
  inode* inode = mark->i_inode;
  spin_lock(&inode->i_lock);
  unlink_rcu(&mark->obj_list);
  mark->i_inode = nullptr;
  inode->i_fsnotify_mask = union_of(&inode->i_fsnotify_marks);
  spin_unlock(&inode->i_lock);
}

void fsnotify_destroy_vfsmount_mark(fsnotify_mark* mark) {
  vfsmount* mnt = mark->m_mnt;
  mount* m = real_mount(mnt);
  spin_lock(&mnt->mnt_root->d_lock);
  unlink_rcu(&mark->obj_list);
  mark->m_mnt = nullptr;
  m->mnt_fsnotify_mask = union_of(&m->mnt_fsnotify_marks);
  spin_unlock(&mnt->mnt_root->d_lock);
}

void fsnotify_recalc_inode_mask(inode* inode) {
  spin_lock(&inode->i_lock);
  inode->i_fsnotify_mask = union_of(&inode->i_fsnotify_marks);
  spin_unlock(&inode->i_lock);
  __fsnotify_update_child_dentry_flags(inode);
}

void fsnotify_recalc_vfsmount_mask(vfsmount* mnt) {
  mount* m = real_mount(mnt);
  spin_lock(&mnt->mnt_root->d_lock);
  m->mnt_fsnotify_mask = union_of(&m->mnt_fsnotify_marks);
  spin_unlock(&mnt->mnt_root->d_lock);
}

fsnotify_mark* fsnotify_find_inode_mark(fsnotify_group* group, inode* inode) {
  fsnotify_mark* found = nullptr;
  spin_lock(&inode->i_lock);
  for (hlist_node* n = inode->i_fsnotify_marks.first; n; n = n->next) {
    fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
    if (mark->group == group) {
      fsnotify_get_mark(mark);
      found = mark;
      break;
    }
  }
  spin_unlock(&inode->i_lock);
  return found;
}

fsnotify_mark* fsnotify_find_vfsmount_mark(fsnotify_group* group, vfsmount* mnt) {
  fsnotify_mark* found = nullptr;
  mount* m = real_mount(mnt);
  spin_lock(&mnt->mnt_root->d_lock);
  for (hlist_node* n = m->mnt_fsnotify_marks.first; n; n = n->next) {
    fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
    if (mark->group == group) {
      fsnotify_get_mark(mark);
      found = mark;
      break;
    }
  }
  spin_unlock(&mnt->mnt_root->d_lock);
  return found;
}

}  // namespace zelvo
