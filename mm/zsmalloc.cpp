// zsmalloc: small objects packed into zspages of one to four pages.
//
// Pages of a zspage:
//   first page: PG_private; private = the second page (or NULL); index = the
//     handle of the first free object; _mapcount = inuse (bits 0-15) and
//     objects (bits 16-30); mapping = class index * 16 + fullness group;
//     lru = link in its class's ring of the group.
//   other pages: private = the first page; index = offset of the first
//     object that starts in the page; the pages after the second are linked
//     in order into a ring through lru, headed by the second page.
//   last page: PG_private_2 (the first page too when it is the only one).
// A free object holds the handle of the next free one in its first 4 bytes.
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/notifier.h>
#include <zelvo/pagefault.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/zsmalloc.h>

namespace zelvo {

#ifdef ZELVO_TARGET
static_assert(sizeof(zs_pool) <= 2 * PAGE_SIZE);  // one 8 KB kmalloc object
#endif

namespace {

// The per-CPU state of the one mapping a CPU may hold.
struct zs_map_area {
  char* vm_buf;   // copy buffer for straddling objects, one page
  char* vm_addr;  // the page mapped for an object within one page
  zs_mapmode vm_mm;
};

zs_map_area zs_map_areas[NR_CPUS];
spinlock zs_map_areas_lock;  // installing and removing copy buffers

constexpr u32 HANDLE_FILL = 0x5a5a5a5a;  // first word of an object handed out

// Actions of the CPU hotplug chain that the copy buffers follow.
constexpr u32 CPU_UP_PREPARE = 3;
constexpr u32 CPU_UP_CANCELED = 4;
constexpr u32 CPU_DEAD = 7;

u32 get_size_class_index(size_t size) {
  if (size <= ZS_MIN_ALLOC_SIZE) return 0;
  return static_cast<u32>((size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA);
}

// The k in 1..4 that wastes the least of k pages, the smallest on ties.
s32 get_pages_per_zspage(u32 size) {
  u32 best = 1, best_usage = 0;
  for (u32 k = 1; k <= ZS_MAX_PAGES_PER_ZSPAGE; k++) {
    u32 zspage_size = k * PAGE_SIZE;
    u32 usage = (zspage_size - zspage_size % size) * 100 / zspage_size;
    if (usage > best_usage) {
      best_usage = usage;
      best = k;
    }
  }
  return static_cast<s32>(best);
}

bool is_first_page(const page* pg) { return test_page_flag(pg, PG_private); }
bool is_last_page(const page* pg) { return test_page_flag(pg, PG_private_2); }

page* get_first_page(page* pg) { return is_first_page(pg) ? pg : reinterpret_cast<page*>(pg->private_); }

// The next page of the zspage, or NULL after the last.
page* get_next_page(page* pg) {
  if (is_last_page(pg)) return nullptr;
  if (is_first_page(pg)) return reinterpret_cast<page*>(pg->private_);
  return list_entry(pg->lru.next, page, lru);
}

u32 get_inuse(const page* first) { return static_cast<u32>(first->_mapcount) & 0xffff; }
u32 get_objects(const page* first) { return (static_cast<u32>(first->_mapcount) >> 16) & 0x7fff; }
void set_counts(page* first, u32 inuse, u32 objects) {
  first->_mapcount = static_cast<s32>((objects << 16) | inuse);
}

void get_zspage_mapping(const page* first, u32* class_idx, fullness_group* fullness) {
  BUG_ON(!is_first_page(first));
  uintptr_t m = reinterpret_cast<uintptr_t>(first->mapping);
  *class_idx = static_cast<u32>(m >> 4);
  *fullness = static_cast<fullness_group>(m & 0xf);
}

void set_zspage_mapping(page* first, u32 class_idx, fullness_group fullness) {
  BUG_ON(!is_first_page(first));
  first->mapping = reinterpret_cast<void*>(static_cast<uintptr_t>(class_idx * 16 + fullness));
}

zs_handle obj_location_to_handle(const page* pg, u32 obj_idx) {
  if (!pg) return 0;
  return (page_to_pfn(pg) << OBJ_INDEX_BITS) | (obj_idx & OBJ_INDEX_MASK);
}

void obj_handle_to_location(zs_handle handle, page** pg, u32* obj_idx) {
  *pg = pfn_to_page(handle >> OBJ_INDEX_BITS);
  *obj_idx = handle & OBJ_INDEX_MASK;
}

u32 obj_idx_to_offset(const page* pg, u32 obj_idx, u32 class_size) {
  u32 first_offset = is_first_page(pg) ? 0 : pg->index;
  return first_offset + obj_idx * class_size;
}

// The word at offset off of a page: a free object's link, or the fill.
u32* object_word(page* pg, u32 off) { return reinterpret_cast<u32*>(static_cast<char*>(page_address(pg)) + off); }

fullness_group get_fullness_group(const page* first) {
  u32 inuse = get_inuse(first), objects = get_objects(first);
  if (inuse == 0) return zs_empty;
  if (inuse == objects) return zs_full;
  if (inuse <= objects / 4) return zs_almost_empty;
  return zs_almost_full;
}

// The ring head of a group that is kept in a list, or NULL.
page** group_head(zs_pool* pool, size_class* cls, fullness_group fg) {
  if (fg < _zs_nr_fullness_groups) return &cls->fullness_list[fg];
  if (fg == zs_full) return &pool->full_list[cls->index];
  return nullptr;
}

void insert_zspage(page* first, page** head) {
  if (*head) list_add_tail(&first->lru, &(*head)->lru);
  *head = first;
}

void remove_zspage(page* first, page** head) {
  BUG_ON(!*head);
  if (*head == first) *head = list_empty(&first->lru) ? nullptr : list_entry(first->lru.next, page, lru);
  list_del_init(&first->lru);
}

// Moves a zspage to the group its counts call for; returns that group.
// Called with the class lock held.
fullness_group fix_fullness_group(zs_pool* pool, page* first) {
  BUG_ON(!is_first_page(first));
  u32 class_idx;
  fullness_group currfg;
  get_zspage_mapping(first, &class_idx, &currfg);
  fullness_group newfg = get_fullness_group(first);
  if (newfg == currfg) return newfg;
  size_class* cls = &pool->size_class[class_idx];
  if (page** old_head = group_head(pool, cls, currfg)) remove_zspage(first, old_head);
  if (page** new_head = group_head(pool, cls, newfg)) insert_zspage(first, new_head);
  set_zspage_mapping(first, class_idx, newfg);
  return newfg;
}

void reset_page(page* pg) {
  __clear_page_flag(pg, PG_private);
  __clear_page_flag(pg, PG_private_2);
  set_page_private(pg, 0);
  pg->mapping = nullptr;
  pg->index = 0;
  reset_page_mapcount(pg);
}

// Returns every page of a zspage with no object in use.
void free_zspage(page* first) {
  BUG_ON(!is_first_page(first) || get_inuse(first) != 0);
  page* second = reinterpret_cast<page*>(first->private_);
  reset_page(first);
  __free_page(first);
  if (!second) return;
  while (!list_empty(&second->lru)) {
    page* pg = list_entry(second->lru.next, page, lru);
    list_del(&pg->lru);
    reset_page(pg);
    __free_page(pg);
  }
  reset_page(second);
  __free_page(second);
}

// Whether an object starting at off of pg lies within the zspage: only the
// last page can end with a partial object.
bool object_fits(page* pg, u32 off, u32 size) { return pg && (!is_last_page(pg) || off + size <= PAGE_SIZE); }

// Chains the objects of a new zspage into its free list in address order.
// Partial objects at the end are left out: objects does not count them.
void init_zspage(page* first, const size_class* cls) {
  u32 size = static_cast<u32>(cls->size);
  u32 off = 0;
  for (page* pg = first; pg;) {
    page* next = get_next_page(pg);
    if (pg != first) pg->index = off;
    u32 idx = 0;
    while (off < PAGE_SIZE && object_fits(pg, off, size)) {
      u32 next_off = off + size;
      zs_handle link;
      if (next_off < PAGE_SIZE && object_fits(pg, next_off, size)) link = obj_location_to_handle(pg, idx + 1);
      else if (object_fits(next, next_off % PAGE_SIZE, size)) link = obj_location_to_handle(next, 0);
      else link = 0;
      *object_word(pg, off) = link;
      off = next_off;
      idx++;
    }
    off %= PAGE_SIZE;
    pg = next;
  }
  first->index = obj_location_to_handle(first, 0);
}

page* alloc_zspage(const size_class* cls, gfp_t flags) {
  page* first = nullptr;
  page* prev = nullptr;
  for (s32 i = 0; i < cls->pages_per_zspage; i++) {
    page* pg = alloc_page(flags);
    if (!pg) {
      if (first) {
        // The pages taken so far form a zspage ending at prev.
        __set_page_flag(prev, PG_private_2);
        set_counts(first, 0, 0);
        free_zspage(first);
      }
      return nullptr;
    }
    INIT_LIST_HEAD(&pg->lru);
    if (i == 0) {
      __set_page_flag(pg, PG_private);
      set_page_private(pg, 0);
      first = pg;
    } else {
      if (i == 1) set_page_private(first, reinterpret_cast<unsigned long>(pg));
      set_page_private(pg, reinterpret_cast<unsigned long>(first));
      if (i >= 2) list_add(&pg->lru, &prev->lru);
    }
    prev = pg;
  }
  __set_page_flag(prev, PG_private_2);
  set_counts(first, 0, cls->pages_per_zspage * PAGE_SIZE / static_cast<u32>(cls->size));
  first->mapping = nullptr;
  init_zspage(first, cls);
  return first;
}

page* find_get_zspage(const size_class* cls) {
  for (u32 fg = 0; fg < _zs_nr_fullness_groups; fg++)
    if (cls->fullness_list[fg]) return cls->fullness_list[fg];
  return nullptr;
}

int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }

int zs_cpu_up(int cpu) {
  if (zs_map_areas[cpu].vm_buf) return 0;
  char* buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!buf) return -ENOMEM;
  spin_lock(&zs_map_areas_lock);
  bool installed = !zs_map_areas[cpu].vm_buf;
  if (installed) zs_map_areas[cpu].vm_buf = buf;
  spin_unlock(&zs_map_areas_lock);
  if (!installed) free_page(reinterpret_cast<unsigned long>(buf));
  return 0;
}

void zs_cpu_down(int cpu) {
  spin_lock(&zs_map_areas_lock);
  char* buf = zs_map_areas[cpu].vm_buf;
  zs_map_areas[cpu].vm_buf = nullptr;
  spin_unlock(&zs_map_areas_lock);
  if (buf) free_page(reinterpret_cast<unsigned long>(buf));
}

// Copy buffers for every possible CPU. There is no CPU hotplug chain to
// register zs_cpu_notifier with yet, so the buffers are set up here, when
// the first pool is created, and stay.
int zs_setup_map_areas() {
  int cpu;
  for_each_possible_cpu(cpu) {
    int err = zs_cpu_up(cpu);
    if (err) return err;
  }
  // The running CPU, whatever the possible map says so far.
  return zs_cpu_up(smp_processor_id());
}

// Where an object lies: its page, its offset there, and its class.
struct object_location {
  page* pg;
  u32 offset;
  size_class* cls;
};

object_location locate(zs_pool* pool, zs_handle handle) {
  object_location loc;
  u32 obj_idx, class_idx;
  fullness_group fg;
  obj_handle_to_location(handle, &loc.pg, &obj_idx);
  get_zspage_mapping(get_first_page(loc.pg), &class_idx, &fg);
  BUG_ON(class_idx >= ZS_SIZE_CLASSES);
  loc.cls = &pool->size_class[class_idx];
  loc.offset = obj_idx_to_offset(loc.pg, obj_idx, static_cast<u32>(loc.cls->size));
  return loc;
}

// Copies a straddling object between the two pages and the buffer.
void copy_straddling(const object_location& loc, char* buf, bool to_buffer) {
  page* next = get_next_page(loc.pg);
  BUG_ON(!next);
  char* first_part = static_cast<char*>(page_address(loc.pg)) + loc.offset;
  char* second_part = static_cast<char*>(page_address(next));
  u32 first_len = PAGE_SIZE - loc.offset, second_len = static_cast<u32>(loc.cls->size) - first_len;
  if (to_buffer) {
    memcpy(buf, first_part, first_len);
    memcpy(buf + first_len, second_part, second_len);
  } else {
    memcpy(first_part, buf, first_len);
    memcpy(second_part, buf + first_len, second_len);
  }
}

bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }

}  // namespace

int zs_cpu_notifier(notifier_block* nb, u32 action, void* data) {
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(data));
  switch (action) {
    case CPU_UP_PREPARE: return notifier_from_errno(zs_cpu_up(cpu));
    case CPU_UP_CANCELED:
    case CPU_DEAD: zs_cpu_down(cpu); break;
  }
  return NOTIFY_OK;
}

zs_pool* zs_create_pool(gfp_t flags) {
  if (zs_setup_map_areas()) return nullptr;
  zs_pool* pool = static_cast<zs_pool*>(kzalloc(sizeof(zs_pool), GFP_KERNEL));
  if (!pool) return nullptr;
  pool->full_list = static_cast<page**>(kzalloc(ZS_SIZE_CLASSES * sizeof(page*), GFP_KERNEL));
  if (!pool->full_list) {
    kfree(pool);
    return nullptr;
  }
  for (u32 i = 0; i < ZS_SIZE_CLASSES; i++) {
    size_class* cls = &pool->size_class[i];
    u32 size = ZS_MIN_ALLOC_SIZE + i * ZS_SIZE_CLASS_DELTA;
    if (size > ZS_MAX_ALLOC_SIZE) size = ZS_MAX_ALLOC_SIZE;
    cls->size = static_cast<s32>(size);
    cls->index = i;
    spin_lock_init(&cls->lock);
    cls->pages_per_zspage = get_pages_per_zspage(size);
  }
  pool->flags = flags;
  return pool;
}

void zs_destroy_pool(zs_pool* pool) {
  static const fullness_group groups[] = {zs_almost_full, zs_almost_empty, zs_full};
  for (size_class& cls : pool->size_class) {
    for (fullness_group fg : groups) {
      page** head = group_head(pool, &cls, fg);
      if (!*head) continue;
      printk(KERN_INFO "Freeing non-empty class with size %db, fullness group %d\n", cls.size, fg);
      while (page* first = *head) {
        remove_zspage(first, head);
        set_counts(first, 0, get_objects(first));
        free_zspage(first);
      }
    }
  }
  kfree(pool->full_list);
  kfree(pool);
}

zs_handle zs_malloc(zs_pool* pool, size_t size) {
  if (size == 0 || size > ZS_MAX_ALLOC_SIZE) return 0;
  u32 class_idx = get_size_class_index(size);
  size_class* cls = &pool->size_class[class_idx];
  BUG_ON(class_idx != cls->index);

  spin_lock(&cls->lock);
  page* first = find_get_zspage(cls);
  if (!first) {
    spin_unlock(&cls->lock);
    first = alloc_zspage(cls, pool->flags);
    if (!first) return 0;
    set_zspage_mapping(first, cls->index, zs_empty);
    spin_lock(&cls->lock);
    cls->pages_allocated += static_cast<u64>(cls->pages_per_zspage);
  }

  zs_handle obj = static_cast<zs_handle>(first->index);
  page* m_page;
  u32 m_objidx;
  obj_handle_to_location(obj, &m_page, &m_objidx);
  u32* link = object_word(m_page, obj_idx_to_offset(m_page, m_objidx, static_cast<u32>(cls->size)));
  first->index = *link;
  *link = HANDLE_FILL;

  set_counts(first, get_inuse(first) + 1, get_objects(first));
  fix_fullness_group(pool, first);
  spin_unlock(&cls->lock);
  return obj;
}

void zs_free(zs_pool* pool, zs_handle handle) {
  if (!handle) return;
  object_location loc = locate(pool, handle);
  page* first = get_first_page(loc.pg);
  size_class* cls = loc.cls;

  spin_lock(&cls->lock);
  *object_word(loc.pg, loc.offset) = first->index;
  first->index = handle;
  set_counts(first, get_inuse(first) - 1, get_objects(first));
  fullness_group fg = fix_fullness_group(pool, first);
  if (fg == zs_empty) cls->pages_allocated -= static_cast<u64>(cls->pages_per_zspage);
  spin_unlock(&cls->lock);

  if (fg == zs_empty) free_zspage(first);
}

void* zs_map_object(zs_pool* pool, zs_handle handle, zs_mapmode mm) {
  BUG_ON(!handle);
  BUG_ON(in_interrupt());
  object_location loc = locate(pool, handle);
  pagefault_disable();
  zs_map_area* area = &zs_map_areas[smp_processor_id()];
  area->vm_mm = mm;
  if (loc.offset + static_cast<u32>(loc.cls->size) <= PAGE_SIZE) {
    area->vm_addr = static_cast<char*>(page_address(loc.pg));
    return area->vm_addr + loc.offset;
  }
  BUG_ON(!area->vm_buf);
  if (mm != zs_mm_wo) copy_straddling(loc, area->vm_buf, true);
  return area->vm_buf;
}

void zs_unmap_object(zs_pool* pool, zs_handle handle) {
  BUG_ON(!handle);
  object_location loc = locate(pool, handle);
  zs_map_area* area = &zs_map_areas[smp_processor_id()];
  if (loc.offset + static_cast<u32>(loc.cls->size) > PAGE_SIZE && area->vm_mm != zs_mm_ro)
    copy_straddling(loc, area->vm_buf, false);
  area->vm_addr = nullptr;
  pagefault_enable();
}

u64 zs_get_total_size_bytes(zs_pool* pool) {
  u64 npages = 0;
  for (const size_class& cls : pool->size_class) npages += cls.pages_allocated;
  return npages << PAGE_SHIFT;
}

}  // namespace zelvo
