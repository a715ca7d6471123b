// The journal's memory: object caches for its records, made once at
// start-up, and block-sized copy buffers (frozen and committed copies of
// metadata blocks). Blocks smaller than a page come from caches of their
// own size, so that a volume of 1 KiB blocks does not spend a page on
// every copy; page-sized and larger ones from the page allocator.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "jbd2.h"

namespace zelvo {

kmem_cache* jbd2_revoke_record_cache;
kmem_cache* jbd2_revoke_table_cache;
kmem_cache* jbd2_journal_head_cache;
kmem_cache* jbd2_handle_cache;
kmem_cache* jbd2_inode_cache;
kmem_cache* jbd2_transaction_cache;

namespace {

constexpr u32 copy_cache_count = 8;
const char* const copy_cache_names[copy_cache_count] = {"jbd2_1k",  "jbd2_2k",  "jbd2_4k",  "jbd2_8k",
                                                        "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
kmem_cache* copy_caches[copy_cache_count];
mutex copy_cache_mutex;
// Start-up runs once; a journal made before it (the test runner has no
// initcalls) starts it itself.
mutex init_mutex;

u32 order_of(size_t size) {
  u32 order = 0;
  while ((static_cast<size_t>(PAGE_SIZE) << order) < size) order++;
  return order;
}

// log2 of size rounded up to a power of two.
int log2_up(u32 size) {
  int bits = 0;
  while ((1u << bits) < size) bits++;
  return bits;
}

// A cache is made only into an empty slot: making one twice would leak
// the first.
kmem_cache* make_cache(kmem_cache** slot, const char* name, size_t size, u32 flags) {
  BUG_ON(*slot);
  *slot = kmem_cache_create(name, size, 0, flags, nullptr);
  return *slot;
}

void destroy(kmem_cache** slot) {
  if (*slot) kmem_cache_destroy(*slot);
  *slot = nullptr;
}

bool caches_ready() { return jbd2_transaction_cache; }

int create_caches() {
  if (!make_cache(&jbd2_revoke_record_cache, "jbd2_revoke_record_s", sizeof(jbd2_revoke_record),
                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT) ||
      !make_cache(&jbd2_revoke_table_cache, "jbd2_revoke_table_s", sizeof(jbd2_revoke_table), SLAB_RECLAIM_ACCOUNT))
    return -ENOMEM;
  if (!make_cache(&jbd2_journal_head_cache, "jbd2_journal_head", sizeof(jbd2_journal_head), SLAB_RECLAIM_ACCOUNT)) {
    printk(KERN_EMERG "JBD2: no memory for journal_head cache\n");
    return -ENOMEM;
  }
  if (!make_cache(&jbd2_handle_cache, "jbd2_journal_handle", sizeof(jbd2_journal_handle), SLAB_RECLAIM_ACCOUNT)) {
    printk(KERN_EMERG "JBD2: failed to create handle cache\n");
    return -ENOMEM;
  }
  if (!make_cache(&jbd2_inode_cache, "jbd2_inode", sizeof(jbd2_inode), 0)) {
    printk(KERN_EMERG "JBD2: failed to create inode cache\n");
    return -ENOMEM;
  }
  if (!make_cache(&jbd2_transaction_cache, "jbd2_transaction_s", sizeof(jbd2_transaction),
                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT))
    return -ENOMEM;
  return 0;
}

void destroy_caches() {
  destroy(&jbd2_revoke_record_cache);
  destroy(&jbd2_revoke_table_cache);
  destroy(&jbd2_journal_head_cache);
  destroy(&jbd2_handle_cache);
  destroy(&jbd2_inode_cache);
  destroy(&jbd2_transaction_cache);
  for (kmem_cache*& c : copy_caches) destroy(&c);
}

int journal_init() {
  int err = jbd2_journal_init_caches();
  if (!err) jbd2_proc_root_init();
  return err;
}

}  // namespace

int jbd2_journal_init_caches() {
  mutex_lock(&init_mutex);
  int err = 0;
  if (!caches_ready()) {
    err = create_caches();
    // Nothing is left half made.
    if (err) destroy_caches();
  }
  mutex_unlock(&init_mutex);
  return err;
}

void jbd2_journal_exit() {
  jbd2_proc_root_exit();
  mutex_lock(&init_mutex);
  destroy_caches();
  mutex_unlock(&init_mutex);
}

device_initcall(journal_init);

int jbd2_journal_create_slab(u32 size) {
  // Page-sized copies are whole pages.
  if (size == PAGE_SIZE) return 0;
  int i = log2_up(size) - 10;
  if (i >= static_cast<int>(copy_cache_count)) return -EINVAL;
  if (i < 0) i = 0;
  u32 object = 1u << (i + 10);
  int err = 0;
  mutex_lock(&copy_cache_mutex);
  if (!copy_caches[i]) {
    copy_caches[i] = kmem_cache_create(copy_cache_names[i], object, object, 0, nullptr);
    if (!copy_caches[i]) {
      printk(KERN_EMERG "JBD2: no memory for jbd2_slab cache\n");
      err = -ENOMEM;
    }
  }
  mutex_unlock(&copy_cache_mutex);
  return err;
}

kmem_cache* jbd2_copy_cache(u32 size) {
  int i = log2_up(size) - 10;
  if (i < 0) i = 0;
  return size == PAGE_SIZE || i >= static_cast<int>(copy_cache_count) ? nullptr : copy_caches[i];
}

void* jbd2_alloc(size_t size, gfp_t flags) {
  BUG_ON(!size || (size & (size - 1)));
  flags |= __GFP_REPEAT;
  void* p;
  if (size < PAGE_SIZE) {
    kmem_cache* c = jbd2_copy_cache(static_cast<u32>(size));
    BUG_ON(!c);
    p = kmem_cache_alloc(c, flags);
  } else if (u32 order = order_of(size); order < 3) {
    p = reinterpret_cast<void*>(__get_free_pages(flags, order));
  } else {
    p = vmalloc(size);
  }
  // Copies are written to the log as blocks: one smaller than a page must
  // not straddle two. Larger ones are page-aligned, which is all the
  // virtually contiguous ones can be.
  size_t align = size < PAGE_SIZE ? size : PAGE_SIZE;
  BUG_ON(reinterpret_cast<uintptr_t>(p) & (align - 1));
  return p;
}

void jbd2_free(void* ptr, size_t size) {
  if (!ptr) return;
  if (size < PAGE_SIZE) kmem_cache_free(jbd2_copy_cache(static_cast<u32>(size)), ptr);
  else if (u32 order = order_of(size); order < 3) free_pages(reinterpret_cast<unsigned long>(ptr), order);
  else vfree(ptr);
}

}  // namespace zelvo
