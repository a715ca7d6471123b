// The page calls of network file systems: reads and space reservations
// through retrievals, writes through the cookie's tree of pages awaiting
// storage drained by one write operation per object, uncaching, and the
// release of pages under memory pressure.
#include <zelvo/module.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/swap.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr int PAGE_CACHED_BIT = PG_private_2;  // the page's cache mark

bool set_page_fscache(page* pg) {
  return (__atomic_fetch_or(&pg->flags, 1u << PAGE_CACHED_BIT, __ATOMIC_ACQ_REL) >> PAGE_CACHED_BIT) & 1;
}
bool clear_page_fscache(page* pg) {
  return (__atomic_fetch_and(&pg->flags, ~(1u << PAGE_CACHED_BIT), __ATOMIC_ACQ_REL) >> PAGE_CACHED_BIT) & 1;
}

// Waiters for pages leaving the store tree sleep on the cookie's bit 0.
waitqueue_head* store_waitqueue(fscache_cookie* cookie) { return bit_waitqueue(&cookie->flags, 0); }
void wake_store_waiters(fscache_cookie* cookie) { __wake_up_bit(store_waitqueue(cookie), &cookie->flags, 0); }

int wait_for_deferred_lookup(fscache_cookie* cookie) {
  if (!fscache_test_bit(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags)) return 0;
  if (fscache_wait_on_bit(&cookie->flags, FSCACHE_COOKIE_LOOKING_UP, fscache_wait_bit_interruptible,
                          TASK_INTERRUPTIBLE))
    return -ERESTARTSYS;
  return 0;
}

void release_retrieval_op(fscache_operation* op) {
  auto* r = container_of(op, fscache_retrieval, op);
  FSCACHE_ASSERTCMP(r->n_pages, ==, 0);
  fscache_cookie* cookie = op->object ? op->object->cookie : nullptr;
  if (r->context && cookie && cookie->def && cookie->def->drop_context)
    cookie->def->drop_context(cookie->netfs_data, r->context);
  r->context = nullptr;
}

fscache_retrieval* alloc_retrieval(address_space* mapping, fscache_rw_complete_t end_io_func, void* context) {
  auto* r = static_cast<fscache_retrieval*>(kzalloc(sizeof(fscache_retrieval), GFP_NOIO));
  if (!r) return nullptr;
  fscache_operation_init(&r->op, nullptr, release_retrieval_op);
  r->op.flags = FSCACHE_OP_MYTHREAD | (1u << FSCACHE_OP_WAITING);
  r->mapping = mapping;
  r->end_io_func = end_io_func;
  r->context = context;
  INIT_LIST_HEAD(&r->to_do);
  return r;
}

void do_cancel_retrieval(fscache_operation* op) { container_of(op, fscache_retrieval, op)->n_pages = 0; }

int wait_for_retrieval_activation(fscache_object* object, fscache_retrieval* r) {
  if (fscache_test_bit(FSCACHE_OP_WAITING, &r->op.flags)) {
    if (fscache_wait_on_bit(&r->op.flags, FSCACHE_OP_WAITING, fscache_wait_bit_interruptible,
                            TASK_INTERRUPTIBLE)) {
      if (fscache_cancel_op(&r->op, do_cancel_retrieval) == 0) return -ERESTARTSYS;
      // About to run: wait for it after all.
      fscache_wait_on_bit(&r->op.flags, FSCACHE_OP_WAITING, fscache_wait_bit, TASK_UNINTERRUPTIBLE);
    }
  }
  if (r->op.state == FSCACHE_OP_ST_CANCELLED) {
    r->n_pages = 0;  // cancelled while pending: no page was handled
    return -ENOBUFS;
  }
  if (fscache_cache_state_ioerror(object->cache) && fscache_object_is_dying(object)) {
    printk(KERN_ERR "%s() = -ENOBUFS [obj dead %d]\n", "fscache_wait_for_retrieval_activation", r->op.state);
    if (fscache_cancel_op(&r->op, do_cancel_retrieval) != 0) {
      // Already running: complete it here as cancelled.
      r->n_pages = 0;
      fscache_op_complete(&r->op, true);
    }
    return -ENOBUFS;
  }
  return 0;
}

// Submits a retrieval to the cookie's first object; with count_read the
// object's read count holds it. 0, or -ENOBUFS with the retrieval freed.
int submit_retrieval(fscache_cookie* cookie, fscache_retrieval* r, bool count_read, fscache_object** objectp) {
  spin_lock(&cookie->lock);
  fscache_object* object = fscache_first_object(cookie);
  if (!object) {
    spin_unlock(&cookie->lock);
    kfree(r);
    return -ENOBUFS;
  }
  FSCACHE_ASSERTCMP(object->state, >, FSCACHE_OBJECT_LOOKING_UP);
  if (count_read) {
    atomic_inc(&object->n_reads);
    fscache_set_bit(FSCACHE_OP_DEC_READ_CNT, &r->op.flags);
  }
  if (fscache_submit_op(object, &r->op) < 0) {
    if (count_read) atomic_dec_return(&object->n_reads);
    spin_unlock(&cookie->lock);
    kfree(r);
    return -ENOBUFS;
  }
  spin_unlock(&cookie->lock);
  if (r->context && cookie->def->hold_context) cookie->def->hold_context(cookie->netfs_data, r->context);
  *objectp = object;
  return 0;
}

// The common part of the three read and allocation calls.
template <typename Backend>
int retrieve(fscache_cookie* cookie, address_space* mapping, int n_pages, fscache_rw_complete_t end_io_func,
             void* context, bool count_read, Backend backend) {
  if (hlist_empty(&cookie->backing_objects)) return -ENOBUFS;
  FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
  if (fscache_test_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags)) return -ENOBUFS;
  if (wait_for_deferred_lookup(cookie)) return -ERESTARTSYS;
  fscache_retrieval* r = alloc_retrieval(mapping, end_io_func, context);
  if (!r) return -ENOMEM;
  r->n_pages = n_pages;
  fscache_object* object;
  int ret = submit_retrieval(cookie, r, count_read, &object);
  if (ret) return ret;
  ret = wait_for_retrieval_activation(object, r);
  if (!ret) {
    bool no_data = fscache_test_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
    ret = backend(object->cache->ops, r, no_data);
  }
  fscache_put_operation(&r->op);
  return ret;
}

}  // namespace

bool PageFsCache(const page* pg) { return (__atomic_load_n(&pg->flags, __ATOMIC_ACQUIRE) >> PAGE_CACHED_BIT) & 1; }

int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* pg, fscache_rw_complete_t end_io_func, void* context,
                                 gfp_t gfp) {
  BUG_ON(!pg);
  return retrieve(cookie, static_cast<address_space*>(pg->mapping), 1, end_io_func, context, true,
                  [&](const fscache_backend_ops* ops, fscache_retrieval* r, bool no_data) {
                    if (!no_data) return ops->read_page(r, pg, gfp);
                    int ret = ops->prepare_page(r, pg, gfp);
                    return ret ? ret : -ENODATA;
                  });
}

int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_head* pages, u32* nr_pages,
                                  fscache_rw_complete_t end_io_func, void* context, gfp_t gfp) {
  FSCACHE_ASSERTCMP(*nr_pages, >, 0);
  FSCACHE_ASSERT(!list_empty(pages));
  return retrieve(cookie, mapping, static_cast<int>(*nr_pages), end_io_func, context, true,
                  [&](const fscache_backend_ops* ops, fscache_retrieval* r, bool no_data) {
                    return no_data ? ops->prepare_pages(r, pages, nr_pages, gfp)
                                   : ops->read_pages(r, pages, nr_pages, gfp);
                  });
}

int __fscache_alloc_page(fscache_cookie* cookie, page* pg, gfp_t gfp) {
  BUG_ON(!pg);
  return retrieve(cookie, static_cast<address_space*>(pg->mapping), 1, nullptr, nullptr, false,
                  [&](const fscache_backend_ops* ops, fscache_retrieval* r, bool) {
                    return ops->prepare_page(r, pg, gfp);
                  });
}

void fscache_mark_page_cached(fscache_retrieval* op, page* pg) {
  fscache_cookie* cookie = op->op.object->cookie;
  if (set_page_fscache(pg)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "FS-Cache: Cookie type %s marked page %lx multiple times\n",
             cookie ? cookie->def->name : "?", static_cast<unsigned long>(pg->index));
    }
  }
  if (cookie && cookie->def->mark_page_cached) cookie->def->mark_page_cached(cookie->netfs_data, op->mapping, pg);
}

void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pv) {
  for (unsigned i = 0; i < pagevec_count(pv); ++i) fscache_mark_page_cached(op, pv->pages[i]);
  pv->nr = 0;
}

// ---- Writes ----

namespace {

void release_write_op(fscache_operation*) {}

// Ends the store of one page: it leaves the tree unless queued again.
void end_page_write(fscache_object* object, page* pg) {
  bool removed = false;
  spin_lock(&object->lock);
  fscache_cookie* cookie = object->cookie;
  if (cookie) {
    spin_lock(&cookie->stores_lock);
    radix_tree_tag_clear(&cookie->stores, pg->index, FSCACHE_COOKIE_STORING_TAG);
    if (!radix_tree_tag_get(&cookie->stores, pg->index, FSCACHE_COOKIE_PENDING_TAG)) {
      radix_tree_delete(&cookie->stores, pg->index);
      removed = true;
    }
    spin_unlock(&cookie->stores_lock);
    wake_store_waiters(cookie);
  }
  spin_unlock(&object->lock);
  if (removed) page_cache_release(pg);
}

// The write operation: one waiting page per run, lowest index first.
void write_op(fscache_operation* op) {
  auto* storage = container_of(op, fscache_storage, op);
  fscache_object* object = op->object;
  spin_lock(&object->lock);
  fscache_cookie* cookie = object->cookie;
  if (!fscache_object_is_active(object) || !cookie) {
    spin_unlock(&object->lock);
    fscache_op_complete(op, false);
    return;
  }
  spin_lock(&cookie->stores_lock);
  void* results[1];
  u32 n = radix_tree_gang_lookup_tag(&cookie->stores, results, 0, 1, FSCACHE_COOKIE_PENDING_TAG);
  page* pg = n ? static_cast<page*>(results[0]) : nullptr;
  if (!pg || pg->index > storage->store_limit) {
    spin_unlock(&cookie->stores_lock);
    fscache_clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
    spin_unlock(&object->lock);
    fscache_op_complete(op, true);
    return;
  }
  radix_tree_tag_set(&cookie->stores, pg->index, FSCACHE_COOKIE_STORING_TAG);
  radix_tree_tag_clear(&cookie->stores, pg->index, FSCACHE_COOKIE_PENDING_TAG);
  spin_unlock(&cookie->stores_lock);
  spin_unlock(&object->lock);

  int ret = object->cache->ops->store_page(storage, pg);
  end_page_write(object, pg);
  if (ret < 0) {
    fscache_abort_object(object);
    fscache_op_complete(op, true);
  } else {
    fscache_enqueue_operation(op);
  }
}

}  // namespace

int __fscache_write_page(fscache_cookie* cookie, page* pg, gfp_t gfp) {
  FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
  FSCACHE_ASSERT(PageFsCache(pg));
  if (fscache_test_bit(FSCACHE_COOKIE_INVALIDATING, &cookie->flags)) return -ENOBUFS;
  auto* op = static_cast<fscache_storage*>(kzalloc(sizeof(fscache_storage), GFP_NOIO | __GFP_NOMEMALLOC | __GFP_NORETRY));
  if (!op) return -ENOMEM;
  fscache_operation_init(&op->op, write_op, release_write_op);
  op->op.flags = FSCACHE_OP_ASYNC | (1u << FSCACHE_OP_WAITING);
  if (radix_tree_preload(gfp & ~__GFP_HIGHMEM) < 0) {
    kfree(op);
    return -ENOMEM;
  }

  int ret = -ENOBUFS;
  spin_lock(&cookie->lock);
  fscache_object* object = fscache_first_object(cookie);
  if (!object || fscache_cache_state_ioerror(object->cache)) {
    spin_unlock(&cookie->lock);
    radix_tree_preload_end();
    kfree(op);
    return -ENOBUFS;
  }
  spin_lock(&object->lock);
  spin_lock(&cookie->stores_lock);
  int err = radix_tree_insert(&cookie->stores, pg->index, pg);
  if (err == -EEXIST) {
    ret = 0;  // already queued
    goto unlock_free;
  }
  if (err) goto unlock_free;
  radix_tree_tag_set(&cookie->stores, pg->index, FSCACHE_COOKIE_PENDING_TAG);
  get_page(pg);
  if (fscache_test_and_set_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags)) {
    ret = 0;  // the object's write operation will get to it
    goto unlock_free;
  }
  spin_unlock(&cookie->stores_lock);
  spin_unlock(&object->lock);
  op->op.debug_id = static_cast<u32>(atomic_add_return(1, &fscache_op_debug_id));
  op->store_limit = object->store_limit;
  if (fscache_submit_op(object, &op->op) < 0) {
    spin_lock(&cookie->stores_lock);
    radix_tree_delete(&cookie->stores, pg->index);
    spin_unlock(&cookie->stores_lock);
    fscache_clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
    spin_unlock(&cookie->lock);
    radix_tree_preload_end();
    page_cache_release(pg);
    kfree(op);
    return -ENOBUFS;
  }
  spin_unlock(&cookie->lock);
  radix_tree_preload_end();
  fscache_put_operation(&op->op);
  return 0;

unlock_free:
  spin_unlock(&cookie->stores_lock);
  spin_unlock(&object->lock);
  spin_unlock(&cookie->lock);
  radix_tree_preload_end();
  kfree(op);
  return ret;
}

bool __fscache_check_page_write(fscache_cookie* cookie, page* pg) {
  rcu_read_lock();
  void* val = radix_tree_lookup(&cookie->stores, pg->index);
  rcu_read_unlock();
  return val != nullptr;
}

void __fscache_wait_on_page_write(fscache_cookie* cookie, page* pg) {
  wait_event(store_waitqueue(cookie), [cookie, pg] { return !__fscache_check_page_write(cookie, pg); });
}

void __fscache_uncache_page(fscache_cookie* cookie, page* pg) {
  FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
  BUG_ON(!pg);
  if (!PageFsCache(pg)) return;
  spin_lock(&cookie->lock);
  fscache_object* object = fscache_first_object(cookie);
  if (!object) {
    clear_page_fscache(pg);
    spin_unlock(&cookie->lock);
    return;
  }
  // The cache may hold data now.
  fscache_clear_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
  if (clear_page_fscache(pg) && object->cache->ops->forget_page) {
    object->cache->ops->forget_page(object, pg);  // drops the cookie's lock
    return;
  }
  spin_unlock(&cookie->lock);
}

bool __fscache_maybe_release_page(fscache_cookie* cookie, page* pg, gfp_t gfp) {
  for (;;) {
    void* val = radix_tree_lookup(&cookie->stores, pg->index);
    if (!val) {
      __fscache_uncache_page(cookie, pg);
      return true;
    }
    bool busy = radix_tree_tag_get(&cookie->stores, pg->index, FSCACHE_COOKIE_STORING_TAG);
    if (!busy) {
      spin_lock(&cookie->stores_lock);
      busy = radix_tree_tag_get(&cookie->stores, pg->index, FSCACHE_COOKIE_STORING_TAG);
      void* removed = nullptr;
      if (!busy) {
        removed = radix_tree_delete(&cookie->stores, pg->index);
        FSCACHE_ASSERT(!removed || removed == pg);
      }
      spin_unlock(&cookie->stores_lock);
      if (!busy) {
        wake_store_waiters(cookie);
        if (removed) page_cache_release(pg);
        __fscache_uncache_page(cookie, pg);
        return true;
      }
    }
    if (!(gfp & __GFP_WAIT)) return false;
    __fscache_wait_on_page_write(cookie, pg);
    gfp &= ~__GFP_WAIT;
  }
}

void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* ino) {
  address_space* mapping = ino->i_mapping;
  if (!mapping || mapping->nrpages == 0) return;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  u32 next = 0;
  for (;;) {
    pvec.nr = find_get_pages(mapping, next, PAGEVEC_SIZE, pvec.pages);
    if (!pvec.nr) break;
    for (unsigned i = 0; i < pagevec_count(&pvec); ++i) {
      page* pg = pvec.pages[i];
      next = pg->index;
      if (PageFsCache(pg)) {
        __fscache_wait_on_page_write(cookie, pg);
        __fscache_uncache_page(cookie, pg);
      }
    }
    pagevec_release(&pvec);
    cond_resched();
    if (++next == 0) break;
  }
}

void fscache_invalidate_writes(fscache_cookie* cookie) {
  for (;;) {
    void* results[16];
    spin_lock(&cookie->stores_lock);
    u32 n = radix_tree_gang_lookup_tag(&cookie->stores, results, 0, 16, FSCACHE_COOKIE_PENDING_TAG);
    if (!n) {
      spin_unlock(&cookie->stores_lock);
      break;
    }
    for (u32 i = n; i-- > 0;) radix_tree_delete(&cookie->stores, static_cast<page*>(results[i])->index);
    spin_unlock(&cookie->stores_lock);
    for (u32 i = 0; i < n; ++i) page_cache_release(static_cast<page*>(results[i]));
  }
}

// ---- Attributes ----

namespace {

void attr_changed_op(fscache_operation* op) {
  fscache_object* object = op->object;
  if (fscache_object_is_active(object) && object->cache->ops->size_changed(object) < 0)
    fscache_abort_object(object);
  fscache_op_complete(op, true);
}

}  // namespace

int __fscache_attr_changed(fscache_cookie* cookie) {
  FSCACHE_ASSERTCMP(cookie->def->type, !=, FSCACHE_COOKIE_TYPE_INDEX);
  auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_KERNEL));
  if (!op) return -ENOMEM;
  fscache_operation_init(op, attr_changed_op, nullptr);
  op->flags = FSCACHE_OP_ASYNC | (1u << FSCACHE_OP_EXCLUSIVE);
  spin_lock(&cookie->lock);
  fscache_object* object = fscache_first_object(cookie);
  if (!object || fscache_submit_exclusive_op(object, op) < 0) {
    spin_unlock(&cookie->lock);
    kfree(op);
    return -ENOBUFS;
  }
  spin_unlock(&cookie->lock);
  fscache_put_operation(op);
  return 0;
}

EXPORT_SYMBOL(__fscache_read_or_alloc_page);
EXPORT_SYMBOL(__fscache_read_or_alloc_pages);
EXPORT_SYMBOL(__fscache_alloc_page);
EXPORT_SYMBOL(__fscache_write_page);
EXPORT_SYMBOL(__fscache_check_page_write);
EXPORT_SYMBOL(__fscache_wait_on_page_write);
EXPORT_SYMBOL(__fscache_uncache_page);
EXPORT_SYMBOL(__fscache_maybe_release_page);
EXPORT_SYMBOL(__fscache_uncache_all_inode_pages);
EXPORT_SYMBOL(__fscache_attr_changed);
EXPORT_SYMBOL(fscache_mark_page_cached);
EXPORT_SYMBOL(fscache_mark_pages_cached);
EXPORT_SYMBOL(PageFsCache);

}  // namespace zelvo
