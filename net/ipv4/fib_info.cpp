// The records routes share: a table of fib_info records by contents, so
// that routes with equal contents (the routes of one device's addresses,
// many routes through one gateway) cost one record, and the reference
// counts that free a record once no route and no holder is left.
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

namespace zelvo {

u32 fib_info_cnt;

namespace {

spinlock fib_info_lock;
hlist_head* fib_info_hash;
u32 fib_info_hash_size;  // chains; 0 until the first record, then doubling from 16

u32 fib_devindex_hashfn(u32 val) { return (val ^ (val >> 8) ^ (val >> 16)) & 255; }

u32 fib_info_hashfn(const fib_info* fi, u32 size) {
  u32 val = 1 ^ ((static_cast<u32>(fi->fib_protocol) << 8) | fi->fib_scope);
  val ^= fi->fib_prefsrc;
  val ^= fi->fib_priority;
  val ^= fib_devindex_hashfn(static_cast<u32>(fi->fib_nh[0].nh_oif));
  return (val ^ (val >> 7) ^ (val >> 12)) & (size - 1);
}

bool nh_equal(const fib_nh* a, const fib_nh* b) {
  return a->nh_oif == b->nh_oif && a->nh_gw == b->nh_gw && a->nh_scope == b->nh_scope &&
         ((a->nh_flags ^ b->nh_flags) & ~RTNH_F_DEAD) == 0;
}

bool contents_equal(const fib_info* a, const fib_info* b) {
  return a->fib_protocol == b->fib_protocol && a->fib_scope == b->fib_scope && a->fib_prefsrc == b->fib_prefsrc &&
         a->fib_priority == b->fib_priority && a->fib_type == b->fib_type &&
         ((a->fib_flags ^ b->fib_flags) & ~RTNH_F_DEAD) == 0 && nh_equal(&a->fib_nh[0], &b->fib_nh[0]);
}

// A record whose routes can no longer be used (its next hop or source went
// away) waits for the flush; a new route must not join it.
bool usable(const fib_info* fi) { return !(fi->fib_flags & RTNH_F_DEAD) && !(fi->fib_nh[0].nh_flags & RTNH_F_DEAD); }

// Doubles the contents table once it holds as many records as chains; a
// failed growth keeps the table as it is.
void grow_hash() {
  if (fib_info_cnt < fib_info_hash_size) return;
  const u32 new_size = fib_info_hash_size ? fib_info_hash_size * 2 : 16;
  auto* new_hash = static_cast<hlist_head*>(kzalloc(new_size * sizeof(hlist_head), GFP_KERNEL));
  if (!new_hash) return;
  spin_lock_bh(&fib_info_lock);
  hlist_head* old_hash = fib_info_hash;
  const u32 old_size = fib_info_hash_size;
  for (u32 i = 0; i < old_size; ++i) {
    fib_info* fi;
    hlist_node* next;
    hlist_for_each_entry_safe(fi, next, &old_hash[i], fib_hash) {
      __hlist_del(&fi->fib_hash);
      hlist_add_head(&fi->fib_hash, &new_hash[fib_info_hashfn(fi, new_size)]);
    }
  }
  fib_info_hash = new_hash;
  fib_info_hash_size = new_size;
  spin_unlock_bh(&fib_info_lock);
  kfree(old_hash);
}

void free_fib_info_rcu(rcu_head* head) {
  fib_info* fi = container_of(head, fib_info, rcu);
  fib_nh_free_cached_routes(&fi->fib_nh[0]);
  fib_nh_free_exceptions(&fi->fib_nh[0]);
  if (fi->fib_nh[0].nh_dev) dev_put(fi->fib_nh[0].nh_dev);
  kfree(fi);
}

}  // namespace

fib_info* fib_find_info(const fib_info* nfi) {
  spin_guard_bh g(&fib_info_lock);
  if (!fib_info_hash_size) return nullptr;
  fib_info* fi;
  hlist_for_each_entry(fi, &fib_info_hash[fib_info_hashfn(nfi, fib_info_hash_size)], fib_hash) {
    if (fi != nfi && usable(fi) && contents_equal(fi, nfi)) {
      fi->fib_treeref++;
      return fi;
    }
  }
  return nullptr;
}

int fib_info_link(fib_info* fi) {
  grow_hash();
  spin_guard_bh g(&fib_info_lock);
  if (!fib_info_hash_size) return -ENOBUFS;
  fi->fib_treeref = 1;
  atomic_inc(&fi->fib_clntref);  // the tables' hold
  hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi, fib_info_hash_size)]);
  __atomic_add_fetch(&fib_info_cnt, 1, __ATOMIC_RELAXED);
  return 0;
}

void fib_release_info(fib_info* fi) {
  {
    spin_guard_bh g(&fib_info_lock);
    if (--fi->fib_treeref) return;
    __hlist_del(&fi->fib_hash);
    fi->fib_dead = 1;
  }
  fib_info_put(fi);
}

void fib_info_put(fib_info* fi) {
  if (atomic_dec_return(&fi->fib_clntref)) return;
  if (!fi->fib_dead) {
    printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
    return;
  }
  __atomic_sub_fetch(&fib_info_cnt, 1, __ATOMIC_RELAXED);
  call_rcu_sched(&fi->rcu, free_fib_info_rcu);
}

void free_fib_info(fib_info* fi) {
  fib_nh_free_exceptions(&fi->fib_nh[0]);
  if (fi->fib_nh[0].nh_dev) dev_put(fi->fib_nh[0].nh_dev);
  kfree(fi);
}

}  // namespace zelvo
