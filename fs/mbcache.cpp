// The metadata block cache. Entries sit in two hash tables, by (device,
// block) and by key, under one lock per cache; waiters for a busy entry
// sleep on the cache's queue. An entry lives while it is hashed or held:
// one unhashed while in use is freed by its last holder.
#include <zelvo/mbcache.h>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

u32 bucket_of(const mb_cache* c, u32 h) { return (h * 0x9E3779B9u) >> (32 - c->c_bucket_bits); }

u32 block_bucket(const mb_cache* c, const block_device* bdev, u64 block) {
  auto dev = reinterpret_cast<unsigned long>(bdev);
  return bucket_of(c, static_cast<u32>(block) ^ static_cast<u32>(block >> 32) ^ static_cast<u32>(dev >> 4));
}

bool hashed(const mb_cache_entry* e) { return __atomic_load_n(&e->e_block_list.pprev, __ATOMIC_RELAXED) != nullptr; }
s32 used(const mb_cache_entry* e) { return __atomic_load_n(&e->e_used, __ATOMIC_RELAXED); }

// Under c_lock.
void unhash(mb_cache_entry* e) {
  if (!hashed(e)) return;
  hlist_del_init(&e->e_block_list);
  hlist_del_init(&e->e_index_list);
  e->e_cache->c_entry_count--;
}

// Under c_lock: drops a hold; true when the entry must be freed (after
// the lock is let go).
bool put(mb_cache_entry* e) { return --e->e_refcnt == 0 && !hashed(e); }

void end_use(mb_cache_entry* e) { __atomic_store_n(&e->e_used, e->e_used < 0 ? 0 : e->e_used - 1, __ATOMIC_RELAXED); }

// Under c_lock, with a hold on e: waits (letting the lock go) until ready
// holds or the entry leaves the tables; true when it is still hashed.
template <typename Ready>
bool wait_for(mb_cache_entry* e, Ready ready) {
  mb_cache* c = e->e_cache;
  while (hashed(e) && !ready(e)) {
    spin_unlock(&c->c_lock);
    wait_event(&c->c_wait, [e, ready] { return !hashed(e) || ready(e); });
    spin_lock(&c->c_lock);
  }
  return hashed(e);
}

// Under c_lock: the first entry with the key on the device from node on,
// taken shared; nullptr at the end, ERR_PTR(-EAGAIN) when the one found
// left the tables while this task waited for it. Lets the lock go.
mb_cache_entry* take_shared_from(mb_cache* c, hlist_node* node, block_device* bdev, u32 key) {
  for (; node; node = node->next) {
    mb_cache_entry* e = hlist_entry(node, mb_cache_entry, e_index_list);
    if (e->e_bdev != bdev || e->e_key != key) continue;
    e->e_refcnt++;
    if (!wait_for(e, [](const mb_cache_entry* x) { return used(x) >= 0; })) {
      bool dead = put(e);
      spin_unlock(&c->c_lock);
      if (dead) kfree(e);
      return static_cast<mb_cache_entry*>(ERR_PTR(-EAGAIN));
    }
    e->e_used++;
    spin_unlock(&c->c_lock);
    return e;
  }
  spin_unlock(&c->c_lock);
  return nullptr;
}

// Under c_lock: drops every entry of the device (all with bdev null).
void drop_entries(mb_cache* c, block_device* bdev) {
  for (u32 b = 0; b < (1u << c->c_bucket_bits); ++b) {
    hlist_node* node = c->c_block_hash[b].first;
    while (node) {
      mb_cache_entry* e = hlist_entry(node, mb_cache_entry, e_block_list);
      node = node->next;
      if (bdev && e->e_bdev != bdev) continue;
      unhash(e);
      if (!e->e_refcnt) kfree(e);
    }
  }
}

}  // namespace

mb_cache* mb_cache_create(const char* name, u32 bucket_bits) {
  if (!bucket_bits || bucket_bits > 16) return nullptr;
  auto* c = static_cast<mb_cache*>(kzalloc(sizeof(mb_cache), GFP_KERNEL));
  if (!c) return nullptr;
  u32 buckets = 1u << bucket_bits;
  c->c_block_hash = static_cast<hlist_head*>(kcalloc(buckets, sizeof(hlist_head), GFP_KERNEL));
  c->c_index_hash = static_cast<hlist_head*>(kcalloc(buckets, sizeof(hlist_head), GFP_KERNEL));
  if (!c->c_block_hash || !c->c_index_hash) {
    kfree(c->c_block_hash);
    kfree(c->c_index_hash);
    kfree(c);
    return nullptr;
  }
  c->c_name = name;
  c->c_bucket_bits = bucket_bits;
  spin_lock_init(&c->c_lock);
  init_waitqueue_head(&c->c_wait);
  return c;
}

void mb_cache_destroy(mb_cache* c) {
  if (!c) return;
  spin_lock(&c->c_lock);
  drop_entries(c, nullptr);
  spin_unlock(&c->c_lock);
  kfree(c->c_block_hash);
  kfree(c->c_index_hash);
  kfree(c);
}

void mb_cache_shrink(mb_cache* c, block_device* bdev) {
  spin_lock(&c->c_lock);
  drop_entries(c, bdev);
  spin_unlock(&c->c_lock);
  wake_up_all(&c->c_wait);
}

mb_cache_entry* mb_cache_entry_alloc(mb_cache* c, gfp_t gfp) {
  auto* e = static_cast<mb_cache_entry*>(kzalloc(sizeof(mb_cache_entry), gfp));
  if (!e) return nullptr;
  e->e_cache = c;
  e->e_refcnt = 1;
  e->e_used = -1;
  return e;
}

int mb_cache_entry_insert(mb_cache_entry* e, block_device* bdev, u64 block, u32 key) {
  mb_cache* c = e->e_cache;
  hlist_head* by_block = &c->c_block_hash[block_bucket(c, bdev, block)];
  spin_lock(&c->c_lock);
  mb_cache_entry* other;
  hlist_for_each_entry(other, by_block, e_block_list) {
    if (other->e_bdev == bdev && other->e_block == block) {
      spin_unlock(&c->c_lock);
      return -EBUSY;
    }
  }
  e->e_bdev = bdev;
  e->e_block = block;
  e->e_key = key;
  hlist_add_head(&e->e_block_list, by_block);
  hlist_add_head(&e->e_index_list, &c->c_index_hash[bucket_of(c, key)]);
  c->c_entry_count++;
  spin_unlock(&c->c_lock);
  return 0;
}

mb_cache_entry* mb_cache_entry_get(mb_cache* c, block_device* bdev, u64 block) {
  spin_lock(&c->c_lock);
  mb_cache_entry* e;
  hlist_for_each_entry(e, &c->c_block_hash[block_bucket(c, bdev, block)], e_block_list) {
    if (e->e_bdev != bdev || e->e_block != block) continue;
    e->e_refcnt++;
    if (!wait_for(e, [](const mb_cache_entry* x) { return used(x) == 0; })) {
      bool dead = put(e);
      spin_unlock(&c->c_lock);
      if (dead) kfree(e);
      return nullptr;
    }
    e->e_used = -1;
    spin_unlock(&c->c_lock);
    return e;
  }
  spin_unlock(&c->c_lock);
  return nullptr;
}

mb_cache_entry* mb_cache_entry_find_first(mb_cache* c, block_device* bdev, u32 key) {
  spin_lock(&c->c_lock);
  return take_shared_from(c, c->c_index_hash[bucket_of(c, key)].first, bdev, key);
}

mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, block_device* bdev, u32 key) {
  mb_cache* c = prev->e_cache;
  spin_lock(&c->c_lock);
  bool still = hashed(prev);
  hlist_node* next = prev->e_index_list.next;
  end_use(prev);
  bool dead = put(prev);
  if (!still) {
    spin_unlock(&c->c_lock);
    if (dead) kfree(prev);
    wake_up_all(&c->c_wait);
    return static_cast<mb_cache_entry*>(ERR_PTR(-EAGAIN));
  }
  mb_cache_entry* e = take_shared_from(c, next, bdev, key);
  wake_up_all(&c->c_wait);
  return e;
}

void mb_cache_entry_release(mb_cache_entry* e) {
  mb_cache* c = e->e_cache;
  spin_lock(&c->c_lock);
  end_use(e);
  bool dead = put(e);
  spin_unlock(&c->c_lock);
  if (dead) kfree(e);
  wake_up_all(&c->c_wait);
}

void mb_cache_entry_free(mb_cache_entry* e) {
  mb_cache* c = e->e_cache;
  spin_lock(&c->c_lock);
  unhash(e);
  spin_unlock(&c->c_lock);
  mb_cache_entry_release(e);
}

}  // namespace zelvo
