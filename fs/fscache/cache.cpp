// Caches: their tags, putting them into service and taking them out, I/O
// errors, and the choice of a cache for a new object.
#include <zelvo/module.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

list_head fscache_cache_list = {&fscache_cache_list, &fscache_cache_list};
list_head fscache_cache_tag_list = {&fscache_cache_tag_list, &fscache_cache_tag_list};
waitqueue_head fscache_cache_cleared_wq;

namespace {

fscache_cache_tag* find_tag(const char* name) {
  fscache_cache_tag* tag;
  list_for_each_entry(tag, &fscache_cache_tag_list, link) {
    if (!strcmp(tag->name, name)) {
      atomic_inc(&tag->usage);
      return tag;
    }
  }
  return nullptr;
}

}  // namespace

fscache_cache_tag* __fscache_lookup_cache_tag(const char* name) {
  down_read(&fscache_addremove_sem);
  fscache_cache_tag* tag = find_tag(name);
  up_read(&fscache_addremove_sem);
  if (tag) return tag;

  size_t len = strlen(name);
  auto* xtag = static_cast<fscache_cache_tag*>(kzalloc(sizeof(fscache_cache_tag) + len, GFP_KERNEL));
  if (!xtag) return static_cast<fscache_cache_tag*>(ERR_PTR(-ENOMEM));
  atomic_set(&xtag->usage, 1);
  memcpy(xtag->name, name, len + 1);

  down_write(&fscache_addremove_sem);
  tag = find_tag(name);
  if (tag) {
    up_write(&fscache_addremove_sem);
    kfree(xtag);
    return tag;
  }
  list_add_tail(&xtag->link, &fscache_cache_tag_list);
  up_write(&fscache_addremove_sem);
  return xtag;
}

void __fscache_release_cache_tag(fscache_cache_tag* tag) {
  if (tag == ERR_PTR(-ENOMEM)) return;
  down_write(&fscache_addremove_sem);
  bool last = atomic_dec_return(&tag->usage) == 0;
  if (last) list_del_init(&tag->link);
  up_write(&fscache_addremove_sem);
  if (last) kfree(tag);
}

fscache_cache* fscache_select_cache_for_object(fscache_cookie* cookie) {
  if (list_empty(&fscache_cache_list)) return nullptr;
  spin_lock(&cookie->lock);
  // A cookie that has objects keeps to their cache.
  if (fscache_object* object = fscache_first_object(cookie)) {
    fscache_cache* cache = object->cache;
    bool usable = !fscache_object_is_dying(object) && !fscache_cache_state_ioerror(cache);
    spin_unlock(&cookie->lock);
    return usable ? cache : nullptr;
  }
  if (cookie->def->type != FSCACHE_COOKIE_TYPE_INDEX) {
    spin_unlock(&cookie->lock);
    return nullptr;
  }
  spin_unlock(&cookie->lock);
  if (!cookie->def->choose_cache) return list_entry(fscache_cache_list.next, fscache_cache, link);
  fscache_cache_tag* tag =
      cookie->def->choose_cache(cookie->parent ? cookie->parent->netfs_data : nullptr, cookie->netfs_data);
  if (!tag) return list_entry(fscache_cache_list.next, fscache_cache, link);
  if (tag == ERR_PTR(-ENOMEM) || !tag->cache || fscache_cache_state_ioerror(tag->cache)) return nullptr;
  return tag->cache;
}

void fscache_init_cache(fscache_cache* cache, const fscache_backend_ops* ops, const char* idfmt, ...) {
  memset(cache, 0, sizeof(*cache));
  cache->ops = ops;
  va_list va;
  va_start(va, idfmt);
  vsnprintf(cache->identifier, sizeof(cache->identifier), idfmt, va);
  va_end(va);
  INIT_WORK(&cache->op_gc, fscache_operation_gc);
  INIT_LIST_HEAD(&cache->link);
  INIT_LIST_HEAD(&cache->object_list);
  INIT_LIST_HEAD(&cache->op_gc_list);
  spin_lock_init(&cache->object_list_lock);
  spin_lock_init(&cache->op_gc_list_lock);
}

int fscache_add_cache(fscache_cache* cache, fscache_object* ifsdef, const char* tagname) {
  BUG_ON(!cache->ops);
  BUG_ON(!ifsdef);
  cache->flags = 0;
  ifsdef->event_mask = 0xFFFFFFFFu & ~(1u << FSCACHE_OBJECT_EV_CLEARED);
  ifsdef->state = FSCACHE_OBJECT_ACTIVE;
  if (!tagname) tagname = cache->identifier;
  BUG_ON(!tagname[0]);

  fscache_cache_tag* tag = __fscache_lookup_cache_tag(tagname);
  if (IS_ERR(tag)) return -ENOMEM;
  if (fscache_test_and_set_bit(FSCACHE_TAG_RESERVED, &tag->flags)) {
    printk(KERN_ERR "FS-Cache: Cache tag '%s' already in use\n", tagname);
    __fscache_release_cache_tag(tag);
    return -EEXIST;
  }
  cache->kobj = kobject_create_and_add(tagname, fscache_root);
  if (!cache->kobj) {
    fscache_clear_bit(FSCACHE_TAG_RESERVED, &tag->flags);
    __fscache_release_cache_tag(tag);
    return -EINVAL;
  }
  ifsdef->cookie = &fscache_fsdef_index;
  ifsdef->cache = cache;
  cache->fsdef = ifsdef;

  down_write(&fscache_addremove_sem);
  tag->cache = cache;
  cache->tag = tag;
  list_add(&cache->link, &fscache_cache_list);
  spin_lock(&cache->object_list_lock);
  list_add_tail(&ifsdef->cache_link, &cache->object_list);
  spin_unlock(&cache->object_list_lock);
  spin_lock(&fscache_fsdef_index.lock);
  hlist_add_head(&ifsdef->cookie_link, &fscache_fsdef_index.backing_objects);
  atomic_inc(&fscache_fsdef_index.usage);
  spin_unlock(&fscache_fsdef_index.lock);
  up_write(&fscache_addremove_sem);

  printk(KERN_NOTICE "FS-Cache: Cache \"%s\" added (type %s)\n", cache->tag->name, cache->ops->name);
  kobject_uevent(cache->kobj, KOBJ_ADD);
  return 0;
}

void fscache_io_error(fscache_cache* cache) {
  if (!fscache_test_and_set_bit(FSCACHE_IOERROR, &cache->flags))
    printk(KERN_ERR "FS-Cache: Cache '%s' stopped due to I/O error\n", cache->ops->name);
}

void fscache_withdraw_cache(fscache_cache* cache) {
  printk(KERN_NOTICE "FS-Cache: Withdrawing cache \"%s\"\n", cache->tag->name);
  if (fscache_test_and_set_bit(FSCACHE_CACHE_WITHDRAWN, &cache->flags)) BUG();

  down_write(&fscache_addremove_sem);
  list_del_init(&cache->link);
  cache->tag->cache = nullptr;
  up_write(&fscache_addremove_sem);

  cache->ops->sync(cache);
  cache->ops->detach_pages(cache);

  // Every object is told to go; the objects lock is not held while the
  // event is raised.
  list_head dying;
  INIT_LIST_HEAD(&dying);
  spin_lock(&cache->object_list_lock);
  while (!list_empty(&cache->object_list)) {
    fscache_object* object = list_entry(cache->object_list.next, fscache_object, cache_link);
    list_move_tail(&object->cache_link, &dying);
    spin_lock(&object->lock);
    spin_unlock(&cache->object_list_lock);
    fscache_raise_event(object, FSCACHE_OBJECT_EV_WITHDRAW);
    spin_unlock(&object->lock);
    cond_resched();
    spin_lock(&cache->object_list_lock);
  }
  spin_unlock(&cache->object_list_lock);

  wait_event(&fscache_cache_cleared_wq, [cache] { return atomic_read(&cache->object_count) == 0; });
  wait_event(&fscache_cache_cleared_wq, [cache] { return list_empty(&cache->object_list); });
  FSCACHE_ASSERT(list_empty(&dying));

  kobject_put(cache->kobj);
  fscache_clear_bit(FSCACHE_TAG_RESERVED, &cache->tag->flags);
  __fscache_release_cache_tag(cache->tag);
  cache->tag = nullptr;
}

EXPORT_SYMBOL(fscache_init_cache);
EXPORT_SYMBOL(fscache_add_cache);
EXPORT_SYMBOL(fscache_withdraw_cache);
EXPORT_SYMBOL(fscache_io_error);
EXPORT_SYMBOL(fscache_cache_cleared_wq);

}  // namespace zelvo
