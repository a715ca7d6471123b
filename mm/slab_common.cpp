// Cache creation and destruction, the kmalloc size classes and the heap
// calls on top of them, and the /proc/slabinfo text.
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

#include "internal.h"
#include "slab.h"

namespace zelvo {

cache_sizes malloc_sizes[KMALLOC_CLASSES + 1] = {
    {32, nullptr},      {64, nullptr},      {96, nullptr},      {128, nullptr},     {192, nullptr},
    {256, nullptr},     {512, nullptr},     {1024, nullptr},    {2048, nullptr},    {4096, nullptr},
    {8192, nullptr},    {16384, nullptr},   {32768, nullptr},   {65536, nullptr},   {131072, nullptr},
    {262144, nullptr},  {524288, nullptr},  {1048576, nullptr}, {2097152, nullptr}, {4194304, nullptr},
    {0xFFFFFFFFu, nullptr},
};

u32 calculate_alignment(u32 flags, u32 align, u32 size) {
  if (flags & SLAB_HWCACHE_ALIGN) {
    u32 ralign = 32;
    while (size <= ralign / 2) ralign /= 2;
    if (ralign > align) align = ralign;
  }
  if (align < 8) align = 8;
  return (align + 3) & ~3u;
}

kmem_cache* kmalloc_class(size_t size) {
  cache_sizes* cs = malloc_sizes;
  while (size > cs->cs_size) ++cs;
  return cs->cs_cachep;
}

void create_boot_cache(kmem_cache* s, const char* name, size_t size, u32 flags) {
  s->name = name;
  s->buffer_size = static_cast<u32>(size);
  s->object_size = static_cast<s32>(size);
  u32 align = calculate_alignment(flags, 0, static_cast<u32>(size));
  s->align = static_cast<s32>(((align > 128 ? align : 128) + 3) & ~3u);
  int err = __kmem_cache_create(s, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zd failed. Reason %d\n", name, static_cast<ssize_t>(size), err);
  s->refcount = -1;
}

kmem_cache* create_kmalloc_cache(const char* name, size_t size, u32 flags) {
  auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cache, 0));
  if (!s) panic("Out of memory when creating slab %s\n", name);
  create_boot_cache(s, name, size, flags);
  list_add(&s->list, &slab_caches);
  s->refcount = 1;
  return s;
}

namespace {

// The new cache on the list, or the error; slab_mutex is held.
int create_cache(kmem_cache** out, const char* name, size_t size, size_t align, u32 flags, void (*ctor)(void*)) {
  auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
  if (!s) return -ENOMEM;
  s->buffer_size = static_cast<u32>(size);
  s->object_size = static_cast<s32>(size);
  s->align = static_cast<s32>(calculate_alignment(flags, static_cast<u32>(align), static_cast<u32>(size)));
  s->ctor = ctor;
  char* copy = kstrdup(name, GFP_KERNEL);
  int err = -ENOMEM;
  if (copy) {
    s->name = copy;
    err = size > 0xFFFFFFFFu ? -E2BIG : __kmem_cache_create(s, flags & CREATE_MASK);
    if (!err) {
      s->refcount = 1;
      list_add(&s->list, &slab_caches);
      *out = s;
      return 0;
    }
    kfree(copy);
  }
  kmem_cache_free(kmem_cache_cache, s);
  return err;
}

}  // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, u32 flags, void (*ctor)(void*)) {
  kmem_cache* s = nullptr;
  mutex_lock(&slab_mutex);
  int err = create_cache(&s, name, size, align, flags, ctor);
  mutex_unlock(&slab_mutex);
  if (!err) return s;
  if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
  printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name, err);
  dump_stack();
  return nullptr;
}

void kmem_cache_destroy(kmem_cache* s) {
  mutex_lock(&slab_mutex);
  if (--s->refcount > 0) {
    mutex_unlock(&slab_mutex);
    return;
  }
  list_del(&s->list);
  if (__kmem_cache_shutdown(s)) {
    list_add(&s->list, &slab_caches);
    mutex_unlock(&slab_mutex);
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
    dump_stack();
    return;
  }
  mutex_unlock(&slab_mutex);
  // Slabs whose return waits for a grace period must be gone first.
  if (s->flags & SLAB_DESTROY_BY_RCU) rcu_barrier();
  kfree(s->name);
  kmem_cache_free(kmem_cache_cache, s);
}

void* __kmalloc(size_t size, gfp_t flags) {
  if (unlikely(!size)) return ZERO_SIZE_PTR;
  if (unlikely(size > KMALLOC_MAX_SIZE)) return nullptr;
  kmem_cache* cachep = kmalloc_class(size);
  return kmem_cache_alloc(cachep, flags);
}

namespace {

kmem_cache* cache_of_object(const void* p) {
  page* pg = compound_head(virt_to_page(p));
  BUG_ON(!PageSlab(pg));
  return reinterpret_cast<kmem_cache*>(pg->private_);
}

}  // namespace

void kfree(const void* p) {
  if (unlikely(ZERO_OR_NULL_PTR(p))) return;
  kmem_cache_free(cache_of_object(p), const_cast<void*>(p));
}

size_t ksize(const void* p) {
  BUG_ON(!p);
  if (p == ZERO_SIZE_PTR) return 0;
  return static_cast<size_t>(cache_of_object(p)->object_size);
}

void kzfree(const void* p) {
  if (ZERO_OR_NULL_PTR(p)) return;
  memset(const_cast<void*>(p), 0, ksize(p));
  kfree(p);
}

void* __krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (!new_size) return ZERO_SIZE_PTR;
  size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
  if (ks >= new_size) return const_cast<void*>(p);
  void* ret = kmalloc(new_size, flags);
  if (ret && p) memcpy(ret, p, ks);
  return ret;
}

void* krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  void* ret = __krealloc(p, new_size, flags);
  if (ret && p != ret) kfree(p);
  return ret;
}

int slabinfo_show(char* buf, int size) {
  int len = 0;
  len += scnprintf(buf + len, static_cast<size_t>(size - len), "slabinfo - version: 2.1\n");
  len += scnprintf(buf + len, static_cast<size_t>(size - len),
                   "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
                   " : tunables <limit> <batchcount> <sharedfactor>"
                   " : slabdata <active_slabs> <num_slabs> <sharedavail>\n");
  mutex_lock(&slab_mutex);
  for_each_slab_cache(c) {
    slabinfo sinfo;
    get_slabinfo(c, &sinfo);
    len += scnprintf(buf + len, static_cast<size_t>(size - len),
                     "%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu\n", c->name,
                     sinfo.active_objs, sinfo.num_objs, c->buffer_size, c->objs_per_slab, 1 << c->gfp_order,
                     c->limit, c->batchcount, c->shared, sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
  }
  mutex_unlock(&slab_mutex);
  return len;
}

ssize_t slabinfo_write(u32 buffer, size_t count) {
  if (count > 128) return -EINVAL;
  char kbuf[129];
  if (copy_from_user(kbuf, buffer, static_cast<u32>(count))) return -EFAULT;
  kbuf[count] = 0;
  char* tmp = strchr(kbuf, ' ');
  if (!tmp) return -EINVAL;
  *tmp++ = 0;
  int limit, batchcount, shared;
  if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;
  ssize_t res = -EINVAL;
  mutex_lock(&slab_mutex);
  for_each_slab_cache(c) {
    if (strcmp(c->name, kbuf)) continue;
    if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0) {
      res = 0;
    } else {
      res = __do_tune_cpucache(c, static_cast<u32>(limit), static_cast<u32>(batchcount), static_cast<u32>(shared),
                               GFP_KERNEL);
    }
    break;
  }
  mutex_unlock(&slab_mutex);
  return res < 0 ? res : static_cast<ssize_t>(count);
}

namespace {

const proc_text_ops slabinfo_ops = {.show = slabinfo_show, .store = slabinfo_write};

int slab_proc_init() {
  proc_create_text("slabinfo", 0400, &slabinfo_ops);
  return 0;
}
device_initcall(slab_proc_init);

}  // namespace

}  // namespace zelvo
