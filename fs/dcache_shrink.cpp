// Reclaim of unused dentries: the per-super-block LRU, pruning, the walks
// over a subtree and the tear-down at unmount.
#include <zelvo/seam_checkpoint.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

#include "dcache_internal.h"

namespace zelvo {

spinlock dcache_lru_lock;

namespace {

void __dentry_lru_del(dentry* d) {
  list_del_init(&d->d_lru);
  d->d_flags &= ~DCACHE_SHRINK_LIST;
  d->d_sb->s_nr_dentry_unused--;
  dentry_stat.nr_unused--;
}

// Moves a dentry (its lock held) to a private dispose list.
void dentry_lru_move_list(dentry* d, list_head* list) {
  spin_lock(&dcache_lru_lock);
  if (list_empty(&d->d_lru)) {
    list_add_tail(&d->d_lru, list);
    d->d_sb->s_nr_dentry_unused++;
    dentry_stat.nr_unused++;
  } else {
    list_move_tail(&d->d_lru, list);
  }
  spin_unlock(&dcache_lru_lock);
}

// Kills one unused dentry from a dispose list (its lock held), then every
// ancestor that this leaves unused. Returns the dentry, still locked, when
// a try-lock failed.
dentry* try_prune_one_dentry(dentry* d) {
  dentry* parent = dentry_kill(d, false, false);
  if (parent == d) return d;
  d = parent;
  while (d) {
    spin_lock(&d->d_lock);
    if (d->d_count > 1) {
      d->d_count--;
      spin_unlock(&d->d_lock);
      return nullptr;
    }
    d = dentry_kill(d, true, true);
  }
  return nullptr;
}

void shrink_dentry_list(list_head* list) {
  rcu_read_lock();
  for (;;) {
    if (list_empty(list)) break;
    dentry* d = list_entry(list->prev, dentry, d_lru);
    spin_lock(&d->d_lock);
    if (&d->d_lru != list->prev) {
      spin_unlock(&d->d_lock);
      continue;
    }
    if (d->d_count) {
      // Used again while listed: it stays cached.
      dentry_lru_del(d);
      spin_unlock(&d->d_lock);
      continue;
    }
    rcu_read_unlock();
    d = try_prune_one_dentry(d);
    rcu_read_lock();
    if (d) {
      spin_unlock(&d->d_lock);
      checkpoint();
    }
  }
  rcu_read_unlock();
}

// Climbs from a finished directory back to its parent (locked on return);
// null when the tree changed under the walk.
dentry* try_to_ascend(dentry* old, bool locked, u32 seq) {
  dentry* parent = old->d_parent;
  rcu_read_lock();
  spin_unlock(&old->d_lock);
  spin_lock(&parent->d_lock);
  if (old->d_parent != parent || (old->d_flags & DCACHE_DENTRY_KILLED) ||
      (!locked && read_seqretry(&rename_lock, seq))) {
    spin_unlock(&parent->d_lock);
    parent = nullptr;
  }
  rcu_read_unlock();
  return parent;
}

enum class walk_action { kContinue, kQuit, kSkip };

// Visits every descendant of parent, parents before children, with the
// visited dentry and its parent locked. enter is called on a directory left
// on the way back up. The walk runs once without the rename lock and, if a
// rename or a kill got in its way, again with the rename lock held.
template <typename Visit, typename Leave> void d_walk(dentry* parent, Visit visit, Leave leave) {
  bool locked = false;
  u32 seq = read_seqbegin(&rename_lock);
again:
  dentry* this_parent = parent;
  spin_lock(&this_parent->d_lock);
  list_head* next = this_parent->d_subdirs.next;
resume:
  while (next != &this_parent->d_subdirs) {
    dentry* d = list_entry(next, dentry, d_child);
    next = next->next;
    spin_lock(&d->d_lock);
    walk_action act = visit(d);
    if (act == walk_action::kQuit) {
      spin_unlock(&d->d_lock);
      spin_unlock(&this_parent->d_lock);
      goto out;
    }
    if (act == walk_action::kContinue && !list_empty(&d->d_subdirs)) {
      spin_unlock(&this_parent->d_lock);
      this_parent = d;
      next = this_parent->d_subdirs.next;
      goto resume;
    }
    spin_unlock(&d->d_lock);
  }
  if (this_parent != parent) {
    dentry* child = this_parent;
    leave(child);
    this_parent = try_to_ascend(child, locked, seq);
    if (!this_parent) goto rename_retry;
    next = child->d_child.next;
    goto resume;
  }
  spin_unlock(&this_parent->d_lock);
  if (!locked && read_seqretry(&rename_lock, seq)) goto rename_retry;
out:
  if (locked) write_sequnlock(&rename_lock);
  return;
rename_retry:
  if (locked) {
    // Even with the rename lock a kill may race the climb; start over.
    goto again;
  }
  locked = true;
  write_seqlock(&rename_lock);
  goto again;
}

int select_parent(dentry* parent, list_head* dispose) {
  int found = 0;
  d_walk(
      parent,
      [&](dentry* d) {
        if (d->d_count) {
          dentry_lru_del(d);
        } else if (!(d->d_flags & DCACHE_SHRINK_LIST)) {
          dentry_lru_move_list(d, dispose);
          d->d_flags |= DCACHE_SHRINK_LIST;
          found++;
        }
        if (found && need_resched()) return walk_action::kQuit;
        return walk_action::kContinue;
      },
      [](dentry*) {});
  return found;
}

// Destroys a tree of unused dentries at unmount, leaves first.
void shrink_dcache_for_umount_subtree(dentry* d) {
  BUG_ON(!IS_ROOT(d));
  for (;;) {
    while (!list_empty(&d->d_subdirs)) d = list_entry(d->d_subdirs.next, dentry, d_child);
    for (;;) {
      spin_lock(&d->d_lock);
      dentry_lru_prune(d);
      __d_drop(d);
      spin_unlock(&d->d_lock);
      if (d->d_count != 0) {
        inode* inode = d->d_inode;
        printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n", static_cast<void*>(d),
               inode ? static_cast<unsigned long>(inode->i_ino) : 0UL, d->d_name.name, d->d_count,
               d->d_sb->s_type->name, d->d_sb->s_id);
        BUG();
      }
      dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent;
      if (parent) {
        spin_lock(&parent->d_lock);
        parent->d_count--;
        list_del(&d->d_child);
        spin_unlock(&parent->d_lock);
      }
      inode* inode = d->d_inode;
      if (inode) {
        d->d_inode = nullptr;
        spin_lock(&inode->i_lock);
        hlist_del_init(&d->d_alias);
        spin_unlock(&inode->i_lock);
        if (d->d_op && d->d_op->d_iput)
          d->d_op->d_iput(d, inode);
        else
          iput(inode);
      }
      d_free(d);
      if (!parent) return;
      d = parent;
      if (!list_empty(&d->d_subdirs)) break;
    }
  }
}

}  // namespace

void dentry_lru_add(dentry* d) {
  if (!list_empty(&d->d_lru)) return;
  spin_lock(&dcache_lru_lock);
  list_add(&d->d_lru, &d->d_sb->s_dentry_lru);
  d->d_sb->s_nr_dentry_unused++;
  dentry_stat.nr_unused++;
  spin_unlock(&dcache_lru_lock);
}

void dentry_lru_del(dentry* d) {
  if (list_empty(&d->d_lru)) return;
  spin_lock(&dcache_lru_lock);
  __dentry_lru_del(d);
  spin_unlock(&dcache_lru_lock);
}

void dentry_lru_prune(dentry* d) {
  if (list_empty(&d->d_lru)) return;
  if (d->d_flags & DCACHE_OP_PRUNE) d->d_op->d_prune(d);
  spin_lock(&dcache_lru_lock);
  __dentry_lru_del(d);
  spin_unlock(&dcache_lru_lock);
}

void prune_dcache_sb(super_block* sb, int count) {
  list_head referenced, tmp;
  INIT_LIST_HEAD(&referenced);
  INIT_LIST_HEAD(&tmp);
relock:
  spin_lock(&dcache_lru_lock);
  while (!list_empty(&sb->s_dentry_lru)) {
    dentry* d = list_entry(sb->s_dentry_lru.prev, dentry, d_lru);
    BUG_ON(d->d_sb != sb);
    if (!spin_trylock(&d->d_lock)) {
      spin_unlock(&dcache_lru_lock);
      checkpoint();
      goto relock;
    }
    if (d->d_flags & DCACHE_REFERENCED) {
      d->d_flags &= ~DCACHE_REFERENCED;
      list_move(&d->d_lru, &referenced);
      spin_unlock(&d->d_lock);
    } else {
      list_move_tail(&d->d_lru, &tmp);
      d->d_flags |= DCACHE_SHRINK_LIST;
      spin_unlock(&d->d_lock);
      if (!--count) break;
    }
    __cond_resched_lock(&dcache_lru_lock);
  }
  list_splice_init(&referenced, &sb->s_dentry_lru);
  spin_unlock(&dcache_lru_lock);
  shrink_dentry_list(&tmp);
}

void shrink_dcache_sb(super_block* sb) {
  list_head tmp;
  INIT_LIST_HEAD(&tmp);
  spin_lock(&dcache_lru_lock);
  while (!list_empty(&sb->s_dentry_lru)) {
    list_splice_init(&sb->s_dentry_lru, &tmp);
    spin_unlock(&dcache_lru_lock);
    shrink_dentry_list(&tmp);
    spin_lock(&dcache_lru_lock);
  }
  spin_unlock(&dcache_lru_lock);
}

void shrink_dcache_parent(dentry* parent) {
  list_head dispose;
  INIT_LIST_HEAD(&dispose);
  while (select_parent(parent, &dispose) != 0) {
    shrink_dentry_list(&dispose);
    cond_resched();
  }
}

int have_submounts(dentry* parent) {
  if (d_mountpoint(parent)) return 1;
  int found = 0;
  d_walk(
      parent,
      [&](dentry* d) {
        if (!d_mountpoint(d)) return walk_action::kContinue;
        found = 1;
        return walk_action::kQuit;
      },
      [](dentry*) {});
  return found;
}

void d_genocide(dentry* root) {
  auto mark = [](dentry* d) {
    if (!(d->d_flags & DCACHE_GENOCIDE)) {
      d->d_flags |= DCACHE_GENOCIDE;
      d->d_count--;
    }
  };
  d_walk(
      root,
      [&](dentry* d) {
        if (d_unhashed(d) || !d->d_inode) return walk_action::kSkip;
        if (list_empty(&d->d_subdirs)) mark(d);
        return walk_action::kContinue;
      },
      mark);
}

void shrink_dcache_for_umount(super_block* sb) {
  BUG_ON(down_read_trylock(&sb->s_umount));
  dentry* d = sb->s_root;
  sb->s_root = nullptr;
  spin_lock(&d->d_lock);
  d->d_count--;
  spin_unlock(&d->d_lock);
  shrink_dcache_for_umount_subtree(d);
  for (;;) {
    auto first = reinterpret_cast<uintptr_t>(__atomic_load_n(&sb->s_anon.first, __ATOMIC_ACQUIRE)) & ~uintptr_t{1};
    if (!first) break;
    shrink_dcache_for_umount_subtree(container_of(reinterpret_cast<hlist_node*>(first), dentry, d_hash));
  }
}

}  // namespace zelvo
