// The dentry cache: allocation, the hash of (parent, name), lookups with
// and without locks, instantiation, references and renames.
#include <zelvo/fsnotify.h>
#include <zelvo/block_dev.h>
#include <asm/irqflags.h>
#include <zelvo/cdev.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/vmstat.h>
#include <zelvo/mount.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "dcache_internal.h"

namespace zelvo {

seqlock_t rename_lock;
int sysctl_vfs_cache_pressure = 100;
dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
kmem_cache* names_cachep;

namespace {

u32 dhash_entries;
u32 d_hash_shift;
u32 d_hash_mask;
hlist_bl_head* dentry_hashtable;
kmem_cache* dentry_cache;
int nr_dentry[NR_CPUS];

constexpr uintptr_t LIST_BL_LOCKMASK = 1;

void add_nr_dentry(int delta) {
  u32 flags = arch_local_irq_save();
  nr_dentry[smp_processor_id()] += delta;
  arch_local_irq_restore(flags);
}

// ---- Bit-locked hash chains ----

uintptr_t* bl_word(hlist_bl_head* b) { return reinterpret_cast<uintptr_t*>(&b->first); }

void hlist_bl_lock(hlist_bl_head* b) {
  while (__atomic_fetch_or(bl_word(b), LIST_BL_LOCKMASK, __ATOMIC_ACQUIRE) & LIST_BL_LOCKMASK) checkpoint();
}
void hlist_bl_unlock(hlist_bl_head* b) { __atomic_fetch_and(bl_word(b), ~LIST_BL_LOCKMASK, __ATOMIC_RELEASE); }

hlist_node* hlist_bl_first(hlist_bl_head* b) {
  return reinterpret_cast<hlist_node*>(__atomic_load_n(bl_word(b), __ATOMIC_ACQUIRE) & ~LIST_BL_LOCKMASK);
}

// Pushes a node at the head of a chain whose lock the caller holds.
void hlist_bl_add_head(hlist_node* n, hlist_bl_head* b) {
  hlist_node* first = hlist_bl_first(b);
  n->next = first;
  if (first) first->pprev = &n->next;
  n->pprev = &b->first;
  __atomic_store_n(bl_word(b), reinterpret_cast<uintptr_t>(n) | LIST_BL_LOCKMASK, __ATOMIC_RELEASE);
}

// Unlinks a node; its next pointer stays for lockless walkers on it. The
// head's lock bit is kept.
void hlist_bl_del(hlist_node* n) {
  hlist_node* next = n->next;
  uintptr_t* prev = reinterpret_cast<uintptr_t*>(n->pprev);
  uintptr_t keep = __atomic_load_n(prev, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK;
  __atomic_store_n(prev, reinterpret_cast<uintptr_t>(next) | keep, __ATOMIC_RELEASE);
  if (next) next->pprev = n->pprev;
}

hlist_bl_head* d_hash(const dentry* parent, u32 hash) {
  u32 x = hash + (static_cast<u32>(reinterpret_cast<uintptr_t>(parent)) >> 5);
  return dentry_hashtable + ((x + (x >> d_hash_shift)) & d_hash_mask);
}

#define hlist_bl_for_each_dentry(d, b)                                                       \
  for (::zelvo::hlist_node* _n = hlist_bl_first(b); _n && ((d = container_of(_n, dentry, d_hash)), true); \
       _n = __atomic_load_n(&_n->next, __ATOMIC_ACQUIRE))

bool dname_external(const dentry* d) { return d->d_name.name != d->d_iname; }

void dentry_rcuwalk_barrier(dentry* d) {
  write_seqcount_begin(&d->d_seq);
  write_seqcount_end(&d->d_seq);
}

void __d_free(rcu_head* head) {
  dentry* d = container_of(head, dentry, d_rcu);
  WARN_ON(!hlist_unhashed(&d->d_alias));
  if (dname_external(d)) kfree(const_cast<char*>(d->d_name.name));
  kmem_cache_free(dentry_cache, d);
}

// The parent-watched flag follows the parent inode's notification mask:
// events on children wanted and any event bit of a child set.
void update_parent_watched(dentry* d) {
  dentry* parent = d->d_parent;
  inode* pinode = parent ? parent->d_inode : nullptr;
  bool watched = pinode && (pinode->i_fsnotify_mask & 0x08000000u) && (pinode->i_fsnotify_mask & 0x303ffu);
  if (watched)
    d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
  else
    d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

dentry* __d_alloc(super_block* sb, const hashed_name* name) {
  auto* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!d) return nullptr;
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  char* dname;
  if (name->len > DNAME_INLINE_LEN - 1) {
    dname = static_cast<char*>(kmalloc(name->len + 1, GFP_KERNEL));
    if (!dname) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
  } else {
    dname = d->d_iname;
  }
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  d->d_name.name = dname;
  d->d_count = 1;
  d->d_flags = 0;
  spin_lock_init(&d->d_lock);
  seqcount_init(&d->d_seq);
  d->d_inode = nullptr;
  d->d_parent = d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_fsdata = nullptr;
  d->d_hash.next = nullptr;
  d->d_hash.pprev = nullptr;
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_HLIST_NODE(&d->d_alias);
  INIT_LIST_HEAD(&d->d_child);
  d_set_d_op(d, sb->s_d_op);
  add_nr_dentry(1);
  return d;
}

void __d_instantiate(dentry* d, inode* inode) {
  spin_lock(&d->d_lock);
  if (inode) {
    if (inode->i_flags & S_AUTOMOUNT) d->d_flags |= DCACHE_NEED_AUTOMOUNT;
    hlist_add_head(&d->d_alias, &inode->i_dentry);
  }
  d->d_inode = inode;
  dentry_rcuwalk_barrier(d);
  spin_unlock(&d->d_lock);
  spin_lock(&d->d_lock);
  update_parent_watched(d);
  spin_unlock(&d->d_lock);
}

void __d_rehash(dentry* d, hlist_bl_head* b) {
  BUG_ON(!d_unhashed(d));
  hlist_bl_lock(b);
  d->d_flags |= DCACHE_RCUACCESS;
  hlist_bl_add_head(&d->d_hash, b);
  hlist_bl_unlock(b);
}

bool name_matches(const dentry* parent, const dentry* d, u32 len, const char* str, const hashed_name* name) {
  if (parent->d_flags & DCACHE_OP_COMPARE)
    return parent->d_op->d_compare(parent, parent->d_inode, d, d->d_inode, len, str, name) == 0;
  return len == name->len && memcmp(str, name->name, len) == 0;
}

// An alias of the inode (its lock held): a connected one with a reference,
// or with want_discon, or when only one exists, a disconnected root.
dentry* __d_find_alias(inode* inode, bool want_discon) {
again:
  dentry* discon = nullptr;
  dentry* alias;
  hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
    spin_lock(&alias->d_lock);
    if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
      if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
        discon = alias;
      } else if (!want_discon) {
        dget_dlock(alias);
        spin_unlock(&alias->d_lock);
        return alias;
      }
    }
    spin_unlock(&alias->d_lock);
  }
  if (discon) {
    alias = discon;
    spin_lock(&alias->d_lock);
    if ((S_ISDIR(inode->i_mode) || !d_unhashed(alias)) && IS_ROOT(alias) &&
        (alias->d_flags & DCACHE_DISCONNECTED)) {
      dget_dlock(alias);
      spin_unlock(&alias->d_lock);
      return alias;
    }
    spin_unlock(&alias->d_lock);
    goto again;
  }
  return nullptr;
}

// Exchanges the names of two dentries being moved (both locked).
void switch_names(dentry* d, dentry* target) {
  if (dname_external(target)) {
    if (dname_external(d)) {
      const char* tmp = target->d_name.name;
      target->d_name.name = d->d_name.name;
      d->d_name.name = tmp;
    } else {
      memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
      d->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else if (dname_external(d)) {
    memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    target->d_name.name = d->d_name.name;
    d->d_name.name = d->d_iname;
  } else {
    // Both inline: exchange the bytes too, so that neither keeps a name
    // whose length belongs to the other.
    char tmp[DNAME_INLINE_LEN];
    memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
    memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
    memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
  }
  u32 len = d->d_name.len;
  d->d_name.len = target->d_name.len;
  target->d_name.len = len;
}

void dentry_lock_for_move(dentry* d, dentry* target) {
  if (IS_ROOT(d) || d->d_parent == target->d_parent) {
    spin_lock(&target->d_parent->d_lock);
  } else if (d_ancestor(d->d_parent, target->d_parent)) {
    spin_lock(&d->d_parent->d_lock);
    spin_lock(&target->d_parent->d_lock);
  } else {
    spin_lock(&target->d_parent->d_lock);
    spin_lock(&d->d_parent->d_lock);
  }
  if (d < target) {
    spin_lock(&d->d_lock);
    spin_lock(&target->d_lock);
  } else {
    spin_lock(&target->d_lock);
    spin_lock(&d->d_lock);
  }
}

void dentry_unlock_parents_for_move(dentry* d, dentry* target) {
  if (target->d_parent != d->d_parent) spin_unlock(&d->d_parent->d_lock);
  if (target->d_parent != target) spin_unlock(&target->d_parent->d_lock);
}

// Moves d onto target's place; the rename lock is held for writing.
void __d_move(dentry* d, dentry* target) {
  if (!d->d_inode) printk(KERN_WARNING "VFS: moving negative dcache entry\n");
  BUG_ON(d_ancestor(d, target));
  BUG_ON(d_ancestor(target, d));
  dentry_lock_for_move(d, target);
  write_seqcount_begin(&d->d_seq);
  write_seqcount_begin(&target->d_seq);
  __d_drop(d);
  __d_rehash(d, d_hash(target->d_parent, target->d_name.hash));
  __d_drop(target);
  list_del(&d->d_child);
  list_del(&target->d_child);
  switch_names(d, target);
  u32 hash = d->d_name.hash;
  d->d_name.hash = target->d_name.hash;
  target->d_name.hash = hash;
  if (IS_ROOT(d)) {
    d->d_parent = target->d_parent;
    target->d_parent = target;
    INIT_LIST_HEAD(&target->d_child);
  } else {
    dentry* p = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = p;
    list_add(&target->d_child, &target->d_parent->d_subdirs);
  }
  list_add(&d->d_child, &d->d_parent->d_subdirs);
  write_seqcount_end(&target->d_seq);
  write_seqcount_end(&d->d_seq);
  dentry_unlock_parents_for_move(d, target);
  spin_unlock(&target->d_lock);
  update_parent_watched(d);
  spin_unlock(&d->d_lock);
}

}  // namespace

u32 full_name_hash(const char* name, u32 len) {
  u32 hash = 0;
  for (u32 i = 0; i < len; i++) {
    u32 c = static_cast<u8>(name[i]);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  return hash;
}

void d_set_d_op(dentry* d, const dentry_operations* op) {
  WARN_ON_ONCE(d->d_op);
  WARN_ON_ONCE(d->d_flags & DCACHE_OP_FLAGS);
  d->d_op = op;
  if (!op) return;
  if (op->d_hash) d->d_flags |= DCACHE_OP_HASH;
  if (op->d_compare) d->d_flags |= DCACHE_OP_COMPARE;
  if (op->d_revalidate) d->d_flags |= DCACHE_OP_REVALIDATE;
  if (op->d_weak_revalidate) d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
  if (op->d_delete) d->d_flags |= DCACHE_OP_DELETE;
  if (op->d_prune) d->d_flags |= DCACHE_OP_PRUNE;
}

dentry* d_alloc(dentry* parent, const hashed_name* name) {
  dentry* d = __d_alloc(parent->d_sb, name);
  if (!d) return nullptr;
  spin_lock(&parent->d_lock);
  dget_dlock(parent);
  d->d_parent = parent;
  list_add(&d->d_child, &parent->d_subdirs);
  spin_unlock(&parent->d_lock);
  return d;
}

dentry* d_alloc_name(dentry* parent, const char* name) {
  hashed_name q = make_name(name, static_cast<u32>(strlen(name)));
  return d_alloc(parent, &q);
}

dentry* d_alloc_pseudo(super_block* sb, const hashed_name* name) {
  dentry* d = __d_alloc(sb, name);
  if (d) d->d_flags |= DCACHE_DISCONNECTED;
  return d;
}

namespace {
const hashed_name anon_root_name = {0, 1, "/"};
}

dentry* d_make_root(inode* root_inode) {
  if (!root_inode) return nullptr;
  dentry* res = __d_alloc(root_inode->i_sb, &anon_root_name);
  if (res)
    d_instantiate(res, root_inode);
  else
    iput(root_inode);
  return res;
}

void d_instantiate(dentry* d, inode* inode) {
  BUG_ON(!hlist_unhashed(&d->d_alias));
  if (inode) spin_lock(&inode->i_lock);
  __d_instantiate(d, inode);
  if (inode) spin_unlock(&inode->i_lock);
}

dentry* d_instantiate_unique(dentry* entry, inode* inode) {
  BUG_ON(!hlist_unhashed(&entry->d_alias));
  if (!inode) {
    __d_instantiate(entry, nullptr);
    return nullptr;
  }
  spin_lock(&inode->i_lock);
  dentry* alias;
  hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
    if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent) continue;
    if (alias->d_name.len != entry->d_name.len) continue;
    if (memcmp(alias->d_name.name, entry->d_name.name, entry->d_name.len)) continue;
    dget(alias);
    spin_unlock(&inode->i_lock);
    BUG_ON(!d_unhashed(alias));
    iput(inode);
    return alias;
  }
  __d_instantiate(entry, inode);
  spin_unlock(&inode->i_lock);
  return nullptr;
}

void __d_drop(dentry* d) {
  if (d_unhashed(d)) return;
  hlist_bl_head* b = (d->d_flags & DCACHE_DISCONNECTED) ? &d->d_sb->s_anon : d_hash(d->d_parent, d->d_name.hash);
  hlist_bl_lock(b);
  hlist_bl_del(&d->d_hash);
  d->d_hash.pprev = nullptr;
  hlist_bl_unlock(b);
  dentry_rcuwalk_barrier(d);
}

void d_drop(dentry* d) {
  spin_lock(&d->d_lock);
  __d_drop(d);
  spin_unlock(&d->d_lock);
}

void d_rehash(dentry* d) {
  spin_lock(&d->d_lock);
  __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
  spin_unlock(&d->d_lock);
}

dentry* __d_lookup_rcu(const dentry* parent, const hashed_name* name, u32* seqp, inode* pinode) {
  hlist_bl_head* b = d_hash(parent, name->hash);
  dentry* d;
  hlist_bl_for_each_dentry(d, b) {
  seqretry:
    u32 seq = __atomic_load_n(&d->d_seq.sequence, __ATOMIC_ACQUIRE) & ~1u;
    if (d->d_parent != parent || d_unhashed(d)) continue;
    *seqp = seq;
    if (parent->d_flags & DCACHE_OP_COMPARE) {
      if (d->d_name.hash != name->hash) continue;
      u32 tlen = d->d_name.len;
      const char* tname = d->d_name.name;
      if (read_seqcount_retry(&d->d_seq, seq)) goto seqretry;
      if (parent->d_op->d_compare(parent, pinode, d, d->d_inode, tlen, tname, name) == 0) return d;
      continue;
    }
    if (d->d_name.hash != name->hash || d->d_name.len != name->len) continue;
    if (memcmp(d->d_name.name, name->name, name->len) == 0) return d;
  }
  return nullptr;
}

dentry* __d_lookup(dentry* parent, const hashed_name* name) {
  hlist_bl_head* b = d_hash(parent, name->hash);
  rcu_read_lock();
  dentry* d;
  hlist_bl_for_each_dentry(d, b) {
    if (d->d_name.hash != name->hash) continue;
    spin_lock(&d->d_lock);
    if (d->d_parent != parent || d_unhashed(d) ||
        !name_matches(parent, d, d->d_name.len, d->d_name.name, name)) {
      spin_unlock(&d->d_lock);
      continue;
    }
    d->d_count++;
    spin_unlock(&d->d_lock);
    rcu_read_unlock();
    return d;
  }
  rcu_read_unlock();
  return nullptr;
}

dentry* d_lookup(dentry* parent, const hashed_name* name) {
  for (;;) {
    u32 seq = read_seqbegin(&rename_lock);
    dentry* d = __d_lookup(parent, name);
    if (d || !read_seqretry(&rename_lock, seq)) return d;
  }
}

dentry* d_hash_and_lookup(dentry* dir, hashed_name* name) {
  name->hash = full_name_hash(name->name, name->len);
  if (dir->d_flags & DCACHE_OP_HASH) {
    int err = dir->d_op->d_hash(dir, dir->d_inode, name);
    if (err < 0) return static_cast<dentry*>(ERR_PTR(err));
  }
  return d_lookup(dir, name);
}

u32 find_inode_number(dentry* dir, hashed_name* name) {
  dentry* d = d_hash_and_lookup(dir, name);
  u32 ino = 0;
  if (d && !IS_ERR(d)) {
    if (d->d_inode) ino = d->d_inode->i_ino;
    dput(d);
  }
  return ino;
}

int d_validate(dentry* d, dentry* parent) {
  spin_lock(&parent->d_lock);
  dentry* child;
  list_for_each_entry(child, &parent->d_subdirs, d_child) {
    if (child != d) continue;
    spin_lock(&d->d_lock);
    dget_dlock(d);
    spin_unlock(&d->d_lock);
    spin_unlock(&parent->d_lock);
    return 1;
  }
  spin_unlock(&parent->d_lock);
  return 0;
}

dentry* d_ancestor(dentry* p1, dentry* p2) {
  for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent)
    if (p->d_parent == p1) return p;
  return nullptr;
}

int is_subdir(dentry* new_dentry, dentry* old_dentry) {
  if (new_dentry == old_dentry) return 1;
  int result;
  u32 seq;
  do {
    seq = read_seqbegin(&rename_lock);
    rcu_read_lock();
    result = d_ancestor(old_dentry, new_dentry) ? 1 : 0;
    rcu_read_unlock();
  } while (read_seqretry(&rename_lock, seq));
  return result;
}

dentry* dget(dentry* d) {
  if (!d) return nullptr;
  spin_lock(&d->d_lock);
  d->d_count++;
  spin_unlock(&d->d_lock);
  return d;
}

dentry* dget_parent(dentry* d) {
  for (;;) {
    rcu_read_lock();
    dentry* ret = __atomic_load_n(&d->d_parent, __ATOMIC_ACQUIRE);
    spin_lock(&ret->d_lock);
    if (ret != d->d_parent) {
      spin_unlock(&ret->d_lock);
      rcu_read_unlock();
      continue;
    }
    rcu_read_unlock();
    BUG_ON(!ret->d_count);
    ret->d_count++;
    spin_unlock(&ret->d_lock);
    return ret;
  }
}

void dentry_iput(dentry* d) {
  inode* inode = d->d_inode;
  if (!inode) {
    spin_unlock(&d->d_lock);
    return;
  }
  d->d_inode = nullptr;
  hlist_del_init(&d->d_alias);
  spin_unlock(&d->d_lock);
  spin_unlock(&inode->i_lock);
  if (!inode->i_nlink) fsnotify_inoderemove(inode);
  if (d->d_op && d->d_op->d_iput)
    d->d_op->d_iput(d, inode);
  else
    iput(inode);
}

void d_free(dentry* d) {
  BUG_ON(d->d_count);
  add_nr_dentry(-1);
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  if (!(d->d_flags & DCACHE_RCUACCESS))
    __d_free(&d->d_rcu);
  else
    call_rcu(&d->d_rcu, __d_free);
}

namespace {
// Unlinks a dentry (its lock and its parent's held) and frees it; returns
// the parent, whose reference the caller drops next.
dentry* d_kill(dentry* d, dentry* parent) {
  list_del(&d->d_child);
  d->d_flags |= DCACHE_DENTRY_KILLED;
  if (parent) spin_unlock(&parent->d_lock);
  dentry_iput(d);
  d_free(d);
  return parent;
}
}  // namespace

dentry* dentry_kill(dentry* d, bool ref, bool unlock_on_failure) {
  inode* inode = d->d_inode;
  if (inode && !spin_trylock(&inode->i_lock)) {
    if (unlock_on_failure) {
      spin_unlock(&d->d_lock);
      checkpoint();
    }
    return d;
  }
  dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent;
  if (parent && !spin_trylock(&parent->d_lock)) {
    if (inode) spin_unlock(&inode->i_lock);
    if (unlock_on_failure) {
      spin_unlock(&d->d_lock);
      checkpoint();
    }
    return d;
  }
  if (ref) d->d_count--;
  dentry_lru_prune(d);
  __d_drop(d);
  return d_kill(d, parent);
}

void dput(dentry* d) {
  while (d) {
    spin_lock(&d->d_lock);
    BUG_ON(!d->d_count);
    if (d->d_count > 1) {
      d->d_count--;
      spin_unlock(&d->d_lock);
      return;
    }
    bool kill = ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d)) || d_unhashed(d);
    if (!kill) {
      d->d_flags |= DCACHE_REFERENCED;
      dentry_lru_add(d);
      d->d_count--;
      spin_unlock(&d->d_lock);
      return;
    }
    d = dentry_kill(d, true, true);
  }
}

void d_delete(dentry* d) {
  bool isdir = d->d_inode && S_ISDIR(d->d_inode->i_mode);
  for (;;) {
    spin_lock(&d->d_lock);
    inode* inode = d->d_inode;
    if (d->d_count == 1 && inode) {
      if (!spin_trylock(&inode->i_lock)) {
        spin_unlock(&d->d_lock);
        checkpoint();
        continue;
      }
      d->d_flags &= ~DCACHE_CANT_MOUNT;
      d->d_inode = nullptr;
      hlist_del_init(&d->d_alias);
      dentry_rcuwalk_barrier(d);
      spin_unlock(&d->d_lock);
      spin_unlock(&inode->i_lock);
      if (!inode->i_nlink) fsnotify_inoderemove(inode);
      if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, inode);
      else
        iput(inode);
      fsnotify_nameremove(d, isdir);
      return;
    }
    __d_drop(d);
    spin_unlock(&d->d_lock);
    fsnotify_nameremove(d, isdir);
    return;
  }
}

int d_invalidate(dentry* d) {
  spin_lock(&d->d_lock);
  if (d_unhashed(d)) {
    spin_unlock(&d->d_lock);
    return 0;
  }
  if (!list_empty(&d->d_subdirs)) {
    spin_unlock(&d->d_lock);
    shrink_dcache_parent(d);
    spin_lock(&d->d_lock);
  }
  if (d->d_count > 1 && d->d_inode && (S_ISDIR(d->d_inode->i_mode) || d_mountpoint(d))) {
    spin_unlock(&d->d_lock);
    return -EBUSY;
  }
  __d_drop(d);
  spin_unlock(&d->d_lock);
  return 0;
}

void d_move(dentry* d, dentry* target) {
  write_seqlock(&rename_lock);
  __d_move(d, target);
  write_sequnlock(&rename_lock);
}

dentry* d_splice_alias(inode* inode, dentry* d) {
  if (IS_ERR(inode)) return static_cast<dentry*>(static_cast<void*>(inode));
  dentry* alias = nullptr;
  if (inode && S_ISDIR(inode->i_mode)) {
    spin_lock(&inode->i_lock);
    alias = __d_find_alias(inode, true);
    if (alias) {
      BUG_ON(!(alias->d_flags & DCACHE_DISCONNECTED));
      spin_unlock(&inode->i_lock);
      d_move(alias, d);
      iput(inode);
    } else {
      __d_instantiate(d, inode);
      spin_unlock(&inode->i_lock);
      d_rehash(d);
    }
  } else {
    d_instantiate(d, inode);
    if (d_unhashed(d)) d_rehash(d);
  }
  return alias;
}

namespace {

// Splices a disconnected root alias into dentry's place; the rename lock
// is held for writing and the inode's lock; both are released here.
void __d_materialise_dentry(dentry* d, dentry* anon) {
  dentry_lock_for_move(anon, d);
  write_seqcount_begin(&d->d_seq);
  write_seqcount_begin(&anon->d_seq);
  dentry* dparent = d->d_parent;
  switch_names(d, anon);
  u32 hash = d->d_name.hash;
  d->d_name.hash = anon->d_name.hash;
  anon->d_name.hash = hash;
  d->d_parent = d;
  list_del_init(&d->d_child);
  anon->d_parent = dparent;
  list_del(&anon->d_child);
  list_add(&anon->d_child, &dparent->d_subdirs);
  write_seqcount_end(&d->d_seq);
  write_seqcount_end(&anon->d_seq);
  dentry_unlock_parents_for_move(anon, d);
  spin_unlock(&d->d_lock);
  anon->d_flags &= ~DCACHE_DISCONNECTED;
}

// Moves an alias with another parent onto dentry's place when the rename
// mutex and the alias's parent directory can be had without waiting.
dentry* __d_unalias(inode*, dentry* d, dentry* alias) {
  if (alias->d_parent == d->d_parent) {
    __d_move(alias, d);
    return alias;
  }
  if (!mutex_trylock(&d->d_sb->s_vfs_rename_mutex)) return static_cast<dentry*>(ERR_PTR(-EBUSY));
  mutex* m1 = &d->d_sb->s_vfs_rename_mutex;
  if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex)) {
    mutex_unlock(m1);
    return static_cast<dentry*>(ERR_PTR(-EBUSY));
  }
  mutex* m2 = &alias->d_parent->d_inode->i_mutex;
  dentry* ret;
  if (d_mountpoint(alias)) {
    ret = static_cast<dentry*>(ERR_PTR(-EBUSY));
  } else {
    __d_move(alias, d);
    ret = alias;
  }
  mutex_unlock(m2);
  mutex_unlock(m1);
  return ret;
}

}  // namespace

dentry* d_materialise_unique(dentry* d, inode* inode) {
  BUG_ON(!d_unhashed(d));
  if (!inode) {
    __d_instantiate(d, nullptr);
    d_rehash(d);
    return nullptr;
  }
  dentry* actual;
  spin_lock(&inode->i_lock);
  if (S_ISDIR(inode->i_mode)) {
    // A directory has one name: an alias is moved here or refused.
    dentry* alias = __d_find_alias(inode, false);
    if (alias) {
      write_seqlock(&rename_lock);
      if (d_ancestor(alias, d)) {
        actual = static_cast<dentry*>(ERR_PTR(-ELOOP));
        spin_unlock(&inode->i_lock);
      } else if (IS_ROOT(alias)) {
        __d_materialise_dentry(d, alias);
        write_sequnlock(&rename_lock);
        __d_drop(alias);
        actual = alias;
        goto found;
      } else {
        spin_unlock(&inode->i_lock);
        actual = __d_unalias(inode, d, alias);
      }
      write_sequnlock(&rename_lock);
      if (IS_ERR(actual)) {
        if (PTR_ERR(actual) == -ELOOP && printk_ratelimit())
          printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                 inode->i_sb->s_type->name, inode->i_sb->s_id);
        dput(alias);
      }
      goto out_nolock;
    }
  }
  actual = nullptr;
  {
    dentry* alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
      if (alias->d_name.hash != d->d_name.hash || alias->d_parent != d->d_parent ||
          alias->d_name.len != d->d_name.len || memcmp(alias->d_name.name, d->d_name.name, d->d_name.len))
        continue;
      dget(alias);
      actual = alias;
      break;
    }
  }
  if (!actual) {
    __d_instantiate(d, inode);
    actual = d;
  } else {
    BUG_ON(!d_unhashed(actual));
  }
  spin_lock(&actual->d_lock);
found:
  __d_rehash(actual, d_hash(actual->d_parent, actual->d_name.hash));
  spin_unlock(&actual->d_lock);
  spin_unlock(&inode->i_lock);
out_nolock:
  if (actual == d) return nullptr;
  iput(inode);
  return actual;
}

dentry* d_add_ci(dentry* d, inode* inode, hashed_name* name) {
  dentry* found = d_hash_and_lookup(d->d_parent, name);
  if (IS_ERR(found)) {
    iput(inode);
    return found;
  }
  if (!found) {
    dentry* nw = d_alloc(d->d_parent, name);
    if (!nw) {
      iput(inode);
      return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    found = d_splice_alias(inode, nw);
    if (found) {
      dput(nw);
      return found;
    }
    return nw;
  }
  if (found->d_inode) {
    BUG_ON(found->d_inode != inode);
    iput(inode);
    return found;
  }
  dentry* nw = d_splice_alias(inode, found);
  if (nw) {
    dput(found);
    found = nw;
  }
  return found;
}

void dentry_update_name_case(dentry* d, hashed_name* name) {
  BUG_ON(!mutex_is_locked(&d->d_parent->d_inode->i_mutex));
  BUG_ON(d->d_name.len != name->len);
  spin_lock(&d->d_lock);
  write_seqcount_begin(&d->d_seq);
  memcpy(const_cast<char*>(d->d_name.name), name->name, name->len);
  write_seqcount_end(&d->d_seq);
  spin_unlock(&d->d_lock);
}

dentry* d_find_any_alias(inode* inode) {
  spin_lock(&inode->i_lock);
  dentry* alias = nullptr;
  if (!hlist_empty(&inode->i_dentry)) {
    alias = hlist_entry(inode->i_dentry.first, dentry, d_alias);
    dget(alias);
  }
  spin_unlock(&inode->i_lock);
  return alias;
}

dentry* d_obtain_alias(inode* inode) {
  if (!inode) return static_cast<dentry*>(ERR_PTR(-ESTALE));
  if (IS_ERR(inode)) return static_cast<dentry*>(static_cast<void*>(inode));
  dentry* res = d_find_any_alias(inode);
  if (res) {
    iput(inode);
    return res;
  }
  dentry* tmp = __d_alloc(inode->i_sb, &anon_root_name);
  if (!tmp) {
    iput(inode);
    return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  }
  spin_lock(&inode->i_lock);
  if (!hlist_empty(&inode->i_dentry)) {
    res = hlist_entry(inode->i_dentry.first, dentry, d_alias);
    dget(res);
    spin_unlock(&inode->i_lock);
    dput(tmp);
    iput(inode);
    return res;
  }
  spin_lock(&tmp->d_lock);
  tmp->d_inode = inode;
  tmp->d_flags |= DCACHE_DISCONNECTED;
  hlist_add_head(&tmp->d_alias, &inode->i_dentry);
  hlist_bl_lock(&tmp->d_sb->s_anon);
  tmp->d_flags |= DCACHE_RCUACCESS;
  hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
  hlist_bl_unlock(&tmp->d_sb->s_anon);
  spin_unlock(&tmp->d_lock);
  spin_unlock(&inode->i_lock);
  return tmp;
}

dentry* d_find_alias(inode* inode) {
  dentry* de = nullptr;
  if (!hlist_empty(&inode->i_dentry)) {
    spin_lock(&inode->i_lock);
    de = __d_find_alias(inode, false);
    spin_unlock(&inode->i_lock);
  }
  return de;
}

void d_prune_aliases(inode* inode) {
restart:
  spin_lock(&inode->i_lock);
  dentry* d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
    spin_lock(&d->d_lock);
    if (!d->d_count) {
      dget_dlock(d);
      __d_drop(d);
      spin_unlock(&d->d_lock);
      spin_unlock(&inode->i_lock);
      dput(d);
      goto restart;
    }
    spin_unlock(&d->d_lock);
  }
  spin_unlock(&inode->i_lock);
}

int get_nr_dentry() {
  int sum = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) sum += nr_dentry[cpu];
  return sum > 0 ? sum : 0;
}

// ---- Start-up ----

namespace {
int set_dhash_entries(char* str) {
  if (!str) return 0;
  unsigned long v = 0;
  if (kstrtoul(str, 0, &v)) return 0;
  dhash_entries = static_cast<u32>(v);
  return 1;
}
}  // namespace

__setup("dhash_entries=", set_dhash_entries);

void dcache_init_hash(int flags) {
  dentry_hashtable = static_cast<hlist_bl_head*>(alloc_large_system_hash(
      "Dentry cache", sizeof(hlist_bl_head), dhash_entries, 13, flags, &d_hash_shift, &d_hash_mask, 0, 0));
  for (u32 i = 0; i < (1u << d_hash_shift); i++) dentry_hashtable[i].first = nullptr;
}

void dcache_init() {
  seqlock_init(&rename_lock);
  dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD,
                                   nullptr);
  if (!dentry_hashtable) dcache_init_hash(0);
}

void vfs_caches_init(unsigned long pages) {
  names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  dcache_init();
  inode_init();
  fs_struct_cache_init();
  // Memory already taken, and half as much again, is kept out of the
  // sizing of the file table.
  long free = static_cast<long>(global_page_state(NR_FREE_PAGES));
  long used = static_cast<long>(pages) - (free > 0 ? free : 0);
  long reserve = used * 3 / 2;
  if (reserve > static_cast<long>(pages) - 1) reserve = static_cast<long>(pages) - 1;
  files_init(pages - static_cast<unsigned long>(reserve));
  mnt_init();
  bdev_cache_init();
  chrdev_init();
}

void vfs_caches_init_early() {
  if (!hashdist) dcache_init_hash(HASH_EARLY);
  inode_init_early();
}

}  // namespace zelvo
