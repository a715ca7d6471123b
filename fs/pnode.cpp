// Propagation of mounts between peers and slaves: walking the propagation
// tree, changing a mount's propagation type, copying a new mount to the
// peers and slaves of its destination, and the busy and unmount walks.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>

#include "pnode.h"

namespace zelvo {

mount* next_mnt(mount* p, mount* root) {
  list_head* next = p->mnt_mounts.next;
  if (next == &p->mnt_mounts) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts) break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, mount, mnt_child);
}

mount* propagation_next(mount* m, mount* origin) {
  if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
  for (;;) {
    mount* master = m->mnt_master;
    if (master == origin->mnt_master) {
      mount* next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
    m = master;
  }
}

namespace {

// Turns the mount into a slave of a peer (one with the same root first),
// or of its old master; its own slaves follow it to that master.
void do_make_slave(mount* mnt) {
  mount* peer = mnt;
  do {
    peer = next_peer(peer);
  } while (peer != mnt && peer->mnt.mnt_root != mnt->mnt.mnt_root);
  if (peer == mnt) {
    peer = next_peer(mnt);
    if (peer == mnt) peer = nullptr;
  }
  if (IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share)) mnt_release_group_id(mnt);
  list_del_init(&mnt->mnt_share);
  mnt->mnt_group_id = 0;
  mount* master = peer ? peer : mnt->mnt_master;
  if (master) {
    mount* slave;
    list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave) slave->mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    list_splice_init(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
  } else {
    while (!list_empty(&mnt->mnt_slave_list)) {
      mount* slave = list_entry(mnt->mnt_slave_list.next, mount, mnt_slave);
      list_del_init(&slave->mnt_slave);
      slave->mnt_master = nullptr;
    }
  }
  mnt->mnt_master = master;
  CLEAR_MNT_SHARED(mnt);
}

}  // namespace

void change_mnt_propagation(mount* mnt, unsigned long type) {
  if (type == MOUNT_SHARED) {
    set_mnt_shared(mnt);
    return;
  }
  do_make_slave(mnt);
  if (type == MOUNT_SLAVE) return;
  list_del_init(&mnt->mnt_slave);
  mnt->mnt_master = nullptr;
  if (type == MOUNT_UNBINDABLE)
    mnt->mnt.mnt_flags |= MNTF_UNBINDABLE;
  else
    mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
}

namespace {

// The copy that dest receives: climbing from the previous destination and
// its copy to dest's master decides whether dest is a peer of an earlier
// destination (share that copy's group) or a slave of one.
mount* get_source(mount* dest, mount* last_dest, mount* last_src, int* type) {
  mount* p_last_src = nullptr;
  mount* p_last_dest = nullptr;
  while (last_dest != dest->mnt_master) {
    p_last_dest = last_dest;
    p_last_src = last_src;
    last_dest = last_dest->mnt_master;
    last_src = last_src->mnt_master;
  }
  if (p_last_dest) {
    do {
      p_last_dest = next_peer(p_last_dest);
    } while (IS_MNT_NEW(p_last_dest));
    if (dest == p_last_dest) {
      *type = COPY_MAKE_SHARED;
      return p_last_src;
    }
  }
  *type = COPY_SLAVE;
  if (IS_MNT_SHARED(dest)) *type |= COPY_MAKE_SHARED;
  return last_src;
}

}  // namespace

int propagate_mnt(mount* dest_mnt, dentry* dest_dentry, mount* source_mnt, list_head* tree_list) {
  local_list discard;
  local_list umount_list;
  mount* prev_dest = dest_mnt;
  mount* prev_src = source_mnt;
  int ret = 0;
  user_namespace* user_ns = get_current()->nsproxy->mnt_ns->user_ns;
  for (mount* m = propagation_next(dest_mnt, dest_mnt); m; m = propagation_next(m, dest_mnt)) {
    if (IS_MNT_NEW(m)) continue;
    int type;
    mount* source = get_source(m, prev_dest, prev_src, &type);
    if (m->mnt_ns->user_ns != user_ns) type |= COPY_UNPRIVILEGED;
    mount* child = copy_tree(source, source->mnt.mnt_root, type);
    if (IS_ERR(child)) {
      ret = static_cast<int>(PTR_ERR(child));
      list_splice_init(tree_list, discard.prev);
      break;
    }
    if (is_subdir(dest_dentry, m->mnt.mnt_root)) {
      mnt_set_mountpoint(m, dest_dentry, child);
      list_add_tail(&child->mnt_hash, tree_list);
    } else {
      // Not visible through m (a bind of a directory elsewhere): the copy
      // only served as the source of m's own slaves.
      list_add_tail(&child->mnt_hash, &discard);
    }
    prev_dest = m;
    prev_src = child;
  }
  lg_global_lock(&vfsmount_lock);
  while (!list_empty(&discard)) umount_tree(list_entry(discard.next, mount, mnt_hash), 0, &umount_list);
  lg_global_unlock(&vfsmount_lock);
  release_mounts(&umount_list);
  return ret;
}

namespace {

// More references than allowed, not counting detached children's.
bool do_refcount_check(mount* mnt, int count) { return mnt_get_count(mnt) - mnt->mnt_ghosts > count; }

}  // namespace

int propagate_mount_busy(mount* mnt, int refcnt) {
  mount* parent = mnt->mnt_parent;
  if (mnt == parent) return do_refcount_check(mnt, refcnt);
  if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt)) return 1;
  for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    mount* child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint, 0);
    if (child && list_empty(&child->mnt_mounts) && do_refcount_check(child, 1)) return 1;
  }
  return 0;
}

int propagate_umount(list_head* list) {
  mount* mnt;
  list_for_each_entry(mnt, list, mnt_hash) {
    mount* parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
      mount* child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint, 0);
      // A copy with mounts of its own below stays.
      if (child && list_empty(&child->mnt_mounts)) list_move_tail(&child->mnt_hash, list);
    }
  }
  return 0;
}

void cleanup_group_ids(mount* mnt, mount* end) {
  for (mount* p = mnt; p != end; p = next_mnt(p, mnt)) {
    if (p->mnt_group_id && !IS_MNT_SHARED(p)) mnt_release_group_id(p);
  }
}

int invent_group_ids(mount* mnt, bool recurse) {
  for (mount* p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
    if (p->mnt_group_id || IS_MNT_SHARED(p)) continue;
    int err = mnt_alloc_group_id(p);
    if (err) {
      cleanup_group_ids(mnt, p);
      return err;
    }
  }
  return 0;
}

bool is_path_reachable(mount* mnt, dentry* d, const path* root) {
  while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
    d = mnt->mnt_mountpoint;
    mnt = mnt->mnt_parent;
  }
  return &mnt->mnt == root->mnt && is_subdir(d, root->dentry);
}

// Up the master chain, the first peer group with a member in mnt's
// namespace whose root the reader can reach; its ID, or 0.
int get_dominating_id(mount* mnt, const path* root) {
  for (mount* m = mnt->mnt_master; m; m = m->mnt_master) {
    mount* d = m;
    do {
      if (d->mnt_ns == mnt->mnt_ns && is_path_reachable(d, d->mnt.mnt_root, root)) return d->mnt_group_id;
      d = next_peer(d);
    } while (d != m);
  }
  return 0;
}

}  // namespace zelvo
