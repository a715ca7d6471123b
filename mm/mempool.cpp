// Memory pools. An allocation first tries the underlying allocator without
// sleeping, I/O or emergency reserves, then the pool's reserve, then the
// allocator with everything the caller allows. Frees refill the reserve
// before anything goes back to the allocator.
#include <zelvo/jiffies.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/mempool.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

void add_element(mempool_t* pool, void* element) {
  BUG_ON(pool->curr_nr >= pool->min_nr);
  pool->elements[pool->curr_nr++] = element;
}

void* remove_element(mempool_t* pool) {
  BUG_ON(pool->curr_nr <= 0);
  return pool->elements[--pool->curr_nr];
}

void free_pool(mempool_t* pool) {
  while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

}  // namespace

mempool_t* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data,
                               gfp_t gfp_mask, int) {
  auto* pool = static_cast<mempool_t*>(kzalloc(sizeof(mempool_t), gfp_mask));
  if (!pool) return nullptr;
  pool->elements = static_cast<void**>(kmalloc(static_cast<size_t>(min_nr) * sizeof(void*), gfp_mask));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  init_waitqueue_head(&pool->wait);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  while (pool->curr_nr < pool->min_nr) {
    void* element = pool->alloc(gfp_mask, pool->pool_data);
    if (!element) {
      free_pool(pool);
      return nullptr;
    }
    add_element(pool, element);
  }
  return pool;
}

mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data) {
  return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

void mempool_destroy(mempool_t* pool) { free_pool(pool); }

int mempool_resize(mempool_t* pool, int new_min_nr, gfp_t gfp_mask) {
  BUG_ON(new_min_nr <= 0);
  u32 flags = spin_lock_irqsave(&pool->lock);
  if (new_min_nr <= pool->min_nr) {
    while (new_min_nr < pool->curr_nr) {
      void* element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      flags = spin_lock_irqsave(&pool->lock);
    }
    pool->min_nr = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&pool->lock, flags);

  auto** new_elements = static_cast<void**>(kmalloc(static_cast<size_t>(new_min_nr) * sizeof(void*), gfp_mask));
  if (!new_elements) return -12;
  flags = spin_lock_irqsave(&pool->lock);
  if (new_min_nr <= pool->min_nr) {
    spin_unlock_irqrestore(&pool->lock, flags);
    kfree(new_elements);
    return 0;
  }
  memcpy(new_elements, pool->elements, static_cast<size_t>(pool->curr_nr) * sizeof(void*));
  kfree(pool->elements);
  pool->elements = new_elements;
  pool->min_nr = new_min_nr;
  while (pool->curr_nr < pool->min_nr) {
    spin_unlock_irqrestore(&pool->lock, flags);
    void* element = pool->alloc(gfp_mask, pool->pool_data);
    if (!element) return 0;
    flags = spin_lock_irqsave(&pool->lock);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
    } else {
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      return 0;
    }
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}

// With __GFP_WAIT an empty pool waits for an element to come back (or the
// allocator to succeed later) and never returns null.
void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask) {
  gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
  for (;;) {
    void* element = pool->alloc(gfp_temp, pool->pool_data);
    if (element) return element;
    u32 flags = spin_lock_irqsave(&pool->lock);
    if (pool->curr_nr) {
      element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      smp_mb();
      return element;
    }
    if (gfp_temp != gfp_mask) {
      spin_unlock_irqrestore(&pool->lock, flags);
      gfp_temp = gfp_mask;
      continue;
    }
    if (!(gfp_mask & __GFP_WAIT)) {
      spin_unlock_irqrestore(&pool->lock, flags);
      return nullptr;
    }
    // Queued before the lock goes, so that a free in between wakes us.
    waitqueue_entry wait;
    init_waitqueue_entry_autoremove(&wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void* element, mempool_t* pool) {
  if (!element) return;
  smp_mb();
  if (pool->curr_nr < pool->min_nr) {
    u32 flags = spin_lock_irqsave(&pool->lock);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
      spin_unlock_irqrestore(&pool->lock, flags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
  }
  pool->free(element, pool->pool_data);
}

void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp_mask);
}
void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<kmem_cache*>(pool_data), element);
}
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data) {
  return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}
void mempool_kfree(void* element, void*) { kfree(element); }
void* mempool_alloc_pages(gfp_t gfp_mask, void* pool_data) {
  return alloc_pages(gfp_mask, static_cast<u32>(reinterpret_cast<uintptr_t>(pool_data)));
}
void mempool_free_pages(void* element, void* pool_data) {
  __free_pages(static_cast<page*>(element), static_cast<u32>(reinterpret_cast<uintptr_t>(pool_data)));
}

}  // namespace zelvo
