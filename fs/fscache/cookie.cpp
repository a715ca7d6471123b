// Cookies: acquiring them under a parent (with an object in a cache for a
// data file and each missing ancestor), relinquishing, updating and
// invalidating them, and their release when the last holder goes.
#include <zelvo/module.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

atomic_t fscache_object_debug_id;

void fscache_cookie_init_once(void* data) {
  auto* cookie = static_cast<fscache_cookie*>(data);
  memset(cookie, 0, sizeof(*cookie));
  spin_lock_init(&cookie->lock);
  spin_lock_init(&cookie->stores_lock);
  INIT_HLIST_HEAD(&cookie->backing_objects);
}

void __fscache_cookie_put(fscache_cookie* cookie) {
  while (cookie) {
    FSCACHE_ASSERT(hlist_empty(&cookie->backing_objects));
    fscache_cookie* parent = cookie->parent;
    kmem_cache_free(fscache_cookie_jar, cookie);
    if (!parent) break;
    FSCACHE_ASSERTCMP(atomic_read(&parent->usage), >, 0);
    if (atomic_dec_return(&parent->usage) > 0) break;
    cookie = parent;
  }
}

namespace {

// Makes the object of cookie in cache, and first those of its ancestors.
int fscache_alloc_object(fscache_cache* cache, fscache_cookie* cookie) {
  fscache_object* object;
  spin_lock(&cookie->lock);
  hlist_for_each_entry(object, &cookie->backing_objects, cookie_link) {
    if (object->cache == cache) {
      bool dying = fscache_object_is_dying(object);
      spin_unlock(&cookie->lock);
      return dying ? -ENOBUFS : 0;
    }
  }
  spin_unlock(&cookie->lock);

  object = cache->ops->new_object(cache, cookie);
  if (IS_ERR(object)) return static_cast<int>(PTR_ERR(object));
  object->debug_id = atomic_add_return(1, &fscache_object_debug_id);

  int ret = fscache_alloc_object(cache, cookie->parent);
  if (ret < 0) {
    cache->ops->put_ref(object);
    return ret;
  }

  // Attach it, unless another object of this cache appeared meanwhile or
  // the parent's object is dying.
  spin_lock(&cookie->lock);
  bool attach = true;
  fscache_object* p;
  hlist_for_each_entry(p, &cookie->backing_objects, cookie_link) {
    if (p->cache == cache) attach = false;
  }
  if (attach) {
    fscache_cookie* parent_cookie = cookie->parent;
    spin_lock(&parent_cookie->lock);
    hlist_for_each_entry(p, &parent_cookie->backing_objects, cookie_link) {
      if (p->cache != cache) continue;
      if (fscache_object_is_dying(p)) {
        attach = false;
        break;
      }
      spin_lock(&p->lock);
      p->n_children++;
      spin_unlock(&p->lock);
      object->parent = p;
      break;
    }
    spin_unlock(&parent_cookie->lock);
  }
  if (!attach) {
    spin_unlock(&cookie->lock);
    cache->ops->put_ref(object);
    return 0;
  }
  if (list_empty(&object->cache_link)) {
    spin_lock(&cache->object_list_lock);
    list_add(&object->cache_link, &cache->object_list);
    spin_unlock(&cache->object_list_lock);
  }
  object->cookie = cookie;
  fscache_cookie_get(cookie);
  hlist_add_head(&object->cookie_link, &cookie->backing_objects);
  spin_unlock(&cookie->lock);
  return 0;
}

// A data file's object, made and queued for lookup; false when the
// cookie cannot be cached.
bool fscache_acquire_non_index_cookie(fscache_cookie* cookie) {
  cookie->flags = 1u << FSCACHE_COOKIE_UNAVAILABLE;
  down_read(&fscache_addremove_sem);
  if (list_empty(&fscache_cache_list)) {
    up_read(&fscache_addremove_sem);
    return true;  // unavailable, not cached
  }
  fscache_cache* cache = fscache_select_cache_for_object(cookie->parent);
  if (!cache) goto fail;
  cookie->flags = (1u << FSCACHE_COOKIE_LOOKING_UP) | (1u << FSCACHE_COOKIE_CREATING) |
                  (1u << FSCACHE_COOKIE_NO_DATA_YET);
  if (fscache_alloc_object(cache, cookie) < 0) goto fail;
  {
    u64 size = 0;
    if (cookie->def->get_size) cookie->def->get_size(cookie->netfs_data, &size);
    spin_lock(&cookie->lock);
    fscache_object* object = fscache_first_object(cookie);
    if (!object) {
      spin_unlock(&cookie->lock);
      goto fail;
    }
    object->store_limit = static_cast<u32>(size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) ? 1 : 0);
    object->store_limit_l = static_cast<s64>(size);
    fscache_enqueue_object(object);
    spin_unlock(&cookie->lock);
  }
  if (!fscache_defer_lookup) {
    fscache_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_LOOKING_UP, fscache_wait_bit, TASK_UNINTERRUPTIBLE);
    if (fscache_test_bit(FSCACHE_COOKIE_UNAVAILABLE, &cookie->flags)) goto fail;
  }
  up_read(&fscache_addremove_sem);
  return true;
fail:
  up_read(&fscache_addremove_sem);
  return false;
}

}  // namespace

fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def, void* netfs_data) {
  BUG_ON(!def);
  BUG_ON(!def->name[0]);
  BUG_ON(!def->get_key);
  if (!parent) return nullptr;
  BUG_ON(def->type == FSCACHE_COOKIE_TYPE_INDEX && parent->def->type != FSCACHE_COOKIE_TYPE_INDEX);

  auto* cookie = static_cast<fscache_cookie*>(kmem_cache_alloc(fscache_cookie_jar, GFP_KERNEL));
  if (!cookie) return nullptr;
  atomic_set(&cookie->usage, 1);
  atomic_set(&cookie->n_children, 0);
  atomic_inc(&parent->usage);
  atomic_inc(&parent->n_children);
  cookie->def = def;
  cookie->parent = parent;
  cookie->netfs_data = netfs_data;
  cookie->flags = 0;
  INIT_RADIX_TREE(&cookie->stores, GFP_NOFS & ~__GFP_WAIT);

  // Indexes are made in a cache only when a data file below needs them.
  if (def->type == FSCACHE_COOKIE_TYPE_INDEX) return cookie;
  if (!fscache_acquire_non_index_cookie(cookie)) {
    atomic_dec_return(&parent->n_children);
    fscache_cookie_put(cookie);
    return nullptr;
  }
  return cookie;
}

void __fscache_relinquish_cookie(fscache_cookie* cookie, int retire) {
  if (!cookie) return;
  if (atomic_read(&cookie->n_children) != 0) {
    printk(KERN_ERR "FS-Cache: Cookie '%s' still has children\n", cookie->def->name);
    BUG();
  }
  if (fscache_test_bit(FSCACHE_COOKIE_CREATING, &cookie->flags))
    fscache_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_CREATING, fscache_wait_bit, TASK_UNINTERRUPTIBLE);
  int event = retire ? FSCACHE_OBJECT_EV_RETIRE : FSCACHE_OBJECT_EV_RELEASE;

  spin_lock(&cookie->lock);
  while (fscache_object* object = fscache_first_object(cookie)) {
    // Reads in progress must drain before the object lets go.
    fscache_set_bit(FSCACHE_COOKIE_WAITING_ON_READS, &cookie->flags);
    if (atomic_read(&object->n_reads)) {
      spin_unlock(&cookie->lock);
      printk(KERN_ERR "FS-Cache: Cookie '%s' still has %d outstanding reads (%d,%d)\n", cookie->def->name,
             atomic_read(&object->n_reads), object->n_ops, object->n_in_progress);
      fscache_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_WAITING_ON_READS, fscache_wait_bit, TASK_UNINTERRUPTIBLE);
      printk("Wait finished\n");
      spin_lock(&cookie->lock);
      continue;
    }
    spin_lock(&object->lock);
    hlist_del_init(&object->cookie_link);
    object->cookie = nullptr;
    fscache_raise_event(object, event);
    spin_unlock(&object->lock);
    FSCACHE_ASSERTCMP(atomic_read(&cookie->usage), >, 1);
    atomic_dec_return(&cookie->usage);
  }
  cookie->netfs_data = nullptr;
  cookie->def = nullptr;
  spin_unlock(&cookie->lock);

  if (cookie->parent) {
    FSCACHE_ASSERTCMP(atomic_read(&cookie->parent->usage), >, 0);
    FSCACHE_ASSERTCMP(atomic_read(&cookie->parent->n_children), >, 0);
    atomic_dec_return(&cookie->parent->n_children);
  }
  fscache_cookie_put(cookie);
}

void __fscache_update_cookie(fscache_cookie* cookie) {
  if (!cookie) return;
  BUG_ON(!cookie->def->get_aux);
  fscache_object* object;
  spin_lock(&cookie->lock);
  hlist_for_each_entry(object, &cookie->backing_objects, cookie_link) {
    fscache_raise_event(object, FSCACHE_OBJECT_EV_UPDATE);
  }
  spin_unlock(&cookie->lock);
}

void __fscache_invalidate(fscache_cookie* cookie) {
  FSCACHE_ASSERTCMP(cookie->def->type, ==, FSCACHE_COOKIE_TYPE_DATAFILE);
  BUG_ON(!cookie->def->get_aux);
  if (hlist_empty(&cookie->backing_objects)) return;
  spin_lock(&cookie->lock);
  fscache_object* object = fscache_first_object(cookie);
  if (object && !fscache_test_and_set_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags) &&
      !fscache_object_is_dying(object))
    fscache_raise_event(object, FSCACHE_OBJECT_EV_INVALIDATE);
  spin_unlock(&cookie->lock);
}

void __fscache_wait_on_invalidate(fscache_cookie* cookie) {
  fscache_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_INVALIDATING, fscache_wait_bit_interruptible, TASK_UNINTERRUPTIBLE);
}

fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, u16 datalen) {
  fscache_cookie* cookie = object->cookie;
  if (!cookie->def->check_aux) return FSCACHE_CHECKAUX_OKAY;
  fscache_checkaux result = cookie->def->check_aux(cookie->netfs_data, data, datalen);
  FSCACHE_ASSERTCMP(result, <=, FSCACHE_CHECKAUX_OBSOLETE);
  return result;
}

EXPORT_SYMBOL(__fscache_acquire_cookie);
EXPORT_SYMBOL(__fscache_relinquish_cookie);
EXPORT_SYMBOL(__fscache_update_cookie);
EXPORT_SYMBOL(__fscache_invalidate);
EXPORT_SYMBOL(__fscache_wait_on_invalidate);
EXPORT_SYMBOL(fscache_check_aux);

}  // namespace zelvo
