// Pages: the per-frame records, their conversions to and from kernel
// addresses, and the page allocator.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm_types.h>
#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 PAGE_SHIFT = 12;
inline constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);

inline constexpr u32 PAGE_ALIGN(u32 x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
inline constexpr u32 PFN_UP(u32 x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
inline constexpr u32 PFN_DOWN(u32 x) { return x >> PAGE_SHIFT; }
inline constexpr u32 PFN_PHYS(u32 pfn) { return pfn << PAGE_SHIFT; }
inline u32 offset_in_page(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) & (PAGE_SIZE - 1); }

// Physical addresses and the kernel addresses they are seen at: below
// 0x20000000 at 0x80000000 + physical, from there up at 0xA0000000 +
// physical (the wired window at 0xC0000000).
inline u32 __pa(const void* p) {
  kaddr_t k = to_kaddr(p);
  return k < 0xC0000000u ? k - 0x80000000u : k - 0xA0000000u;
}
inline void* __va(u32 phys) { return from_kaddr(phys < 0x20000000u ? 0x80000000u + phys : 0xA0000000u + phys); }

// ---- Frame numbers and page records ---------------------------------------

inline u32 page_to_section(const page* pg) { return pg->flags >> SECTIONS_PGSHIFT; }
inline page* pfn_to_page(u32 pfn) { return __section_mem_map_addr(&mem_sections[pfn_to_section_nr(pfn)]) + pfn; }
inline u32 page_to_pfn(const page* pg) {
  return static_cast<u32>(pg - __section_mem_map_addr(&mem_sections[page_to_section(pg)]));
}
inline page* virt_to_page(const void* p) { return pfn_to_page(__pa(p) >> PAGE_SHIFT); }
inline bool virt_addr_valid(const void* p) { return in_kernel_window(p) && pfn_valid(__pa(p) >> PAGE_SHIFT); }
inline void* page_address(const page* pg) { return __va(page_to_pfn(pg) << PAGE_SHIFT); }
inline page* nth_page(page* pg, u32 n) { return pfn_to_page(page_to_pfn(pg) + n); }

inline int page_zonenum(const page* pg) { return static_cast<int>((pg->flags >> ZONES_PGSHIFT) & 1); }
inline zone* page_zone(const page* pg) { return &contig_page_data.node_zones[page_zonenum(pg)]; }
inline void set_page_links(page* pg, int zone_idx, u32 pfn) {
  pg->flags = (pg->flags & ((1u << ZONES_PGSHIFT) - 1)) | (static_cast<u32>(zone_idx) << ZONES_PGSHIFT) |
              (pfn_to_section_nr(pfn) << SECTIONS_PGSHIFT);
}

// ---- Page flags ------------------------------------------------------------

inline bool test_page_flag(const page* pg, u32 bit) {
  return (__atomic_load_n(&pg->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
inline void set_page_flag(page* pg, u32 bit) { __atomic_fetch_or(&pg->flags, 1u << bit, __ATOMIC_RELAXED); }
inline void clear_page_flag(page* pg, u32 bit) { __atomic_fetch_and(&pg->flags, ~(1u << bit), __ATOMIC_RELAXED); }
inline void __set_page_flag(page* pg, u32 bit) { pg->flags |= 1u << bit; }
inline void __clear_page_flag(page* pg, u32 bit) { pg->flags &= ~(1u << bit); }

inline bool PageReserved(const page* pg) { return test_page_flag(pg, PG_reserved); }
inline void SetPageReserved(page* pg) { set_page_flag(pg, PG_reserved); }
inline void ClearPageReserved(page* pg) { clear_page_flag(pg, PG_reserved); }
inline bool PageSlab(const page* pg) { return test_page_flag(pg, PG_slab); }
inline bool PageLRU(const page* pg) { return test_page_flag(pg, PG_lru); }

inline constexpr u32 PG_head_tail_mask = (1u << PG_compound) | (1u << PG_reclaim);
inline bool PageCompound(const page* pg) { return test_page_flag(pg, PG_compound); }
inline bool PageTail(const page* pg) { return (pg->flags & PG_head_tail_mask) == PG_head_tail_mask; }
inline bool PageHead(const page* pg) { return (pg->flags & PG_head_tail_mask) == (1u << PG_compound); }

// Flags a page may not carry when it is freed, and when it is handed out.
inline constexpr u32 PAGE_FLAGS_CHECK_AT_FREE = 0x18BCE1;
inline constexpr u32 PAGE_FLAGS_CHECK_AT_PREP = (1u << NR_PAGEFLAGS) - 1;

inline bool PageBuddy(const page* pg) { return pg->_mapcount == PAGE_BUDDY_MAPCOUNT_VALUE; }
inline u32 page_private(const page* pg) { return static_cast<u32>(pg->private_); }
inline void set_page_private(page* pg, unsigned long v) { pg->private_ = v; }

inline s32 page_count_raw(const page* pg) { return __atomic_load_n(&pg->_count, __ATOMIC_RELAXED); }
inline void set_page_count(page* pg, s32 v) { __atomic_store_n(&pg->_count, v, __ATOMIC_RELAXED); }
inline void init_page_count(page* pg) { set_page_count(pg, 1); }
inline s32 page_mapcount(const page* pg) { return pg->_mapcount + 1; }
inline void reset_page_mapcount(page* pg) { pg->_mapcount = -1; }

// ---- Compound pages ----------------------------------------------------------

using compound_page_dtor = void (*)(page*);

inline page* compound_head(page* pg) {
  return PageTail(pg) ? reinterpret_cast<page*>(pg->private_) : pg;
}
inline const page* compound_head(const page* pg) {
  return PageTail(pg) ? reinterpret_cast<const page*>(pg->private_) : pg;
}
inline u32 compound_order(const page* pg) {
  if (!PageHead(pg)) return 0;
  return static_cast<u32>(reinterpret_cast<uintptr_t>((pg + 1)->lru.prev));
}
inline compound_page_dtor get_compound_page_dtor(const page* pg) {
  return reinterpret_cast<compound_page_dtor>((pg + 1)->lru.next);
}
inline void set_compound_page_dtor(page* pg, compound_page_dtor dtor) {
  (pg + 1)->lru.next = reinterpret_cast<list_head*>(dtor);
}
inline void set_compound_order(page* pg, u32 order) {
  (pg + 1)->lru.prev = reinterpret_cast<list_head*>(static_cast<uintptr_t>(order));
}

inline s32 page_count(const page* pg) { return page_count_raw(compound_head(pg)); }

// A reference unless the count is already 0 (the page is being freed).
inline bool get_page_unless_zero(page* pg) {
  s32 c = page_count_raw(pg);
  while (c != 0)
    if (__atomic_compare_exchange_n(&pg->_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return true;
  return false;
}
// Drops a reference; true when it was the last.
inline bool put_page_testzero(page* pg) { return __atomic_sub_fetch(&pg->_count, 1, __ATOMIC_ACQ_REL) == 0; }

// A reference on a tail page is one on its head, counted also in the
// tail's mapcount so that the tail's own pins stay visible. False when the
// page stopped being a tail (its head is gone): the caller then references
// the page itself.
bool __get_page_tail(page* pg);
inline void get_page(page* pg) {
  if (PageTail(pg) && __get_page_tail(pg)) return;
  __atomic_fetch_add(&pg->_count, 1, __ATOMIC_RELAXED);
}
// Drops a reference; the last one frees the page (a compound page through
// its destructor).
void put_page(page* pg);
void put_compound_page(page* pg);

// ---- The page allocator --------------------------------------------------------

extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;

page* __alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist* zl, const void* nodemask);
inline page* alloc_pages(gfp_t gfp_mask, unsigned int order) {
  return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(0, gfp_mask), nullptr);
}
inline page* alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
void __free_pages(page* pg, unsigned int order);
inline void __free_page(page* pg) { __free_pages(pg, 0); }

// 2^order contiguous pages: their kernel address (as a number), or 0.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
void* alloc_pages_exact(size_t size, gfp_t gfp_mask);
void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void __free_memcg_kmem_pages(page* pg, unsigned int order);
void free_memcg_kmem_pages(unsigned long addr, unsigned int order);
// Whether the pageblock at pg holds more than count pages in use that are
// not on an LRU list; whether it could be emptied.
bool has_unmovable_pages(zone* z, page* pg, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(page* pg);
void free_pages_exact(void* virt, size_t size);

void free_hot_cold_page(page* pg, bool cold);
// Frees every page of a list linked through lru, from the first.
void free_hot_cold_page_list(list_head* list, bool cold);
void free_compound_page(page* pg);
void split_page(page* pg, unsigned int order);
u32 split_free_page(page* pg);
void drain_local_pages(void* unused);
void drain_all_pages();
void dump_page(page* pg);
void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char* fmt, ...);

bool zone_watermark_ok(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags);
bool zone_watermark_ok_safe(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
u32 move_freepages_block(zone* z, page* pg, int migratetype);

// Hands a block of boot memory to the buddy allocator.
void __free_pages_bootmem(page* pg, unsigned int order);

// ---- Start-up -----------------------------------------------------------------

// The fallback order of the memory zones (the arguments are for memory
// hot-add, which this system lacks), and the page allocator's CPU hotplug
// handling.
void build_all_zonelists(pglist_data* pgdat = nullptr, zone* z = nullptr);
void page_alloc_init();
// The memory sections of a RAM range are present; then their page records
// and pageblock maps come from boot memory.
void memory_present(int nid, u32 start, u32 end);
void sparse_init();
void free_area_init_nodes(const u32* max_zone_pfn);
// Node set-up; the zone size and hole arrays are unused (the RAM ranges
// give both). free_area_init does node 0 from frame 0.
void free_area_init_node(int nid, const u32* zones_size, u32 node_start_pfn, const u32* zholes_size);
void free_area_init(const u32* zones_size);
enum memmap_context { MEMMAP_EARLY, MEMMAP_HOTPLUG };
// Page records of a zone's frames; early, frames without a record are
// skipped.
void memmap_init_zone(u32 size, int nid, int zone_idx, u32 start_pfn, memmap_context context);
int init_currently_empty_zone(zone* z, u32 zone_start_pfn, u32 size, memmap_context context);
// The zone's hashed page-wait queues: 0 or -ENOMEM.
int zone_wait_table_init(zone* z, u32 zone_size_pages);
inline constexpr int ZONELIST_ORDER_DEFAULT = 0;
inline constexpr int ZONELIST_ORDER_NODE = 1;
inline constexpr int ZONELIST_ORDER_ZONE = 2;
extern int current_zonelist_order;
extern const char* const zonelist_order_name[3];
// Pages the first zone holds back for an architecture's DMA.
void set_dma_reserve(u32 new_dma_reserve);

// Queries over the boot allocator's RAM ranges (MAX_NUMNODES: any node).
void get_pfn_range_for_nid(int nid, u32* start_pfn, u32* end_pfn);
u32 find_min_pfn_for_node(int nid);
u32 find_min_pfn_with_active_regions();
u32 __absent_pages_in_range(int nid, u32 start_pfn, u32 end_pfn);
u32 absent_pages_in_range(u32 start_pfn, u32 end_pfn);
int __early_pfn_to_nid(u32 pfn);  // -1 when no range holds it
int early_pfn_to_nid(u32 pfn);
u32 node_map_pfn_alignment();
void free_bootmem_with_active_regions(int nid, u32 max_low_pfn);
void sparse_memory_present_with_active_regions(int nid);

struct kobject;
// /sys/kernel/mm.
extern kobject* mm_kobj;
int mm_sysfs_init();
void setup_per_cpu_pageset();
int init_per_zone_wmark_min();
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
int zone_batchsize(zone* z);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();

// Large boot-time hash tables: from boot memory (HASH_EARLY) or whole
// pages; a smaller table is taken when memory is short.
inline constexpr int HASH_EARLY = 1;
inline constexpr int HASH_SMALL = 2;
extern int hashdist;
void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned int* _hash_shift, unsigned int* _hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

extern int min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[1];
extern int percpu_pagelist_fraction;
// Serialises the watermark recomputation with zonelist rebuilding.
extern struct mutex zonelists_mutex;

// Returns a zone to the boot per-CPU records, folding and freeing its own.
void zone_pcp_reset(zone* z);

// The sysctl handlers of the three allocator tunables.
struct ctl_table;
int min_free_kbytes_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int percpu_pagelist_fraction_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

// Logs the memory summary: the free areas and the page counts of all RAM.
void show_mem(unsigned int filter);


// ---- User address spaces ---------------------------------------------------------

struct file;
struct kmem_cache;
struct task_struct;

extern mm_struct init_mm;
extern kmem_cache* vm_area_cachep;

// Tunables of the mapping calls (/proc/sys/vm, /proc/sys/kernel).
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern int sysctl_max_map_count;
extern u32 dac_mmap_min_addr;
extern u32 mmap_min_addr;
// The sysctl handler of dac_mmap_min_addr: writes need CAP_SYS_RAWIO, and
// the effective mmap_min_addr follows every write.
int mmap_min_addr_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
extern int sysctl_legacy_va_layout;
extern int randomize_va_space;
inline constexpr int DEFAULT_MAX_MAP_COUNT = 65530;

// Life cycle: a new address space with one user and one reference, an
// empty area set and a new directory (null when memory is short); mmput
// drops a user (the last one tears the areas down), mmdrop a reference
// (the last one frees the record).
mm_struct* mm_alloc();
void mmput(mm_struct* mm);
void mmdrop(mm_struct* mm);
// Copies oldmm's areas, their anonymous families and page tables into the
// new, empty mm (fork); 0 or -ENOMEM.
int dup_mmap(mm_struct* mm, mm_struct* oldmm);
// Start-up: the area and address-space caches and the commit counter.
void mmap_init();

// Lookup (mmap_sem held).
vm_area_struct* find_vma(mm_struct* mm, u32 addr);
vm_area_struct* find_vma_prev(mm_struct* mm, u32 addr, vm_area_struct** pprev);
vm_area_struct* find_vma_intersection(mm_struct* mm, u32 start, u32 end);

// Changing the set of areas (mmap_sem held for writing).
int insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, u32 addr, u32 end, u32 vm_flags,
                          struct anon_vma* anon, file* filp, u32 pgoff);
int vma_adjust(vm_area_struct* vma, u32 start, u32 end, u32 pgoff, vm_area_struct* insert);
int __split_vma(mm_struct* mm, vm_area_struct* vma, u32 addr, int new_below);
int split_vma(mm_struct* mm, vm_area_struct* vma, u32 addr, int new_below);
struct anon_vma* find_mergeable_anon_vma(vm_area_struct* vma);
// A copy of *vmap at [addr, addr + len) with page offset pgoff, merged into
// a neighbour where possible (*vmap then follows a source merged into it);
// need_rmap_locks tells whether moving entries into it needs the reverse-
// mapping locks. Null on failure or overlap.
vm_area_struct* copy_vma(vm_area_struct** vmap, u32 addr, u32 len, u32 pgoff, bool* need_rmap_locks);
// Whether shared writable pages of the area must start write-protected.
bool vma_wants_writenotify(const vm_area_struct* vma);
vm_area_struct* remove_vma(vm_area_struct* vma);
int install_special_mapping(mm_struct* mm, u32 addr, u32 len, u32 vm_flags, page** pages);

// Accounting and protection.
u32 vm_get_page_prot(u32 vm_flags);
void vm_stat_account(mm_struct* mm, u32 flags, file* filp, long pages);
bool may_expand_vm(mm_struct* mm, u32 npages);
u32 vm_memory_committed();
int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);

// Free-range searches over the area tree.
struct unmapped_area_request {
  u32 flags;  // VM_UNMAPPED_AREA_TOPDOWN
  u32 length;
  u32 low_limit;
  u32 high_limit;
  u32 align_mask;
  u32 align_offset;
};
inline constexpr u32 VM_UNMAPPED_AREA_TOPDOWN = 1;
u32 unmapped_area(const unmapped_area_request* info);
u32 unmapped_area_topdown(const unmapped_area_request* info);
void arch_unmap_area(mm_struct* mm, u32 addr);
void arch_unmap_area_topdown(mm_struct* mm, u32 addr);
// Address results of the mapping calls: page aligned, or a negative errno.
inline bool addr_is_error(u32 addr) { return addr > 0xfffff000u; }
u32 get_unmapped_area(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags);

// Mapping and unmapping in the current task's address space.
u32 do_mmap_pgoff(file* filp, u32 addr, u32 len, u32 prot, u32 flags, u32 pgoff, u32* populate);
u32 mmap_region(file* filp, u32 addr, u32 len, u32 vm_flags, u32 pgoff);
int do_munmap(mm_struct* mm, u32 start, u32 len);
int vm_munmap(u32 start, u32 len);
u32 do_brk(u32 addr, u32 len);
u32 vm_brk(u32 addr, u32 len);
void exit_mmap(mm_struct* mm);
// The system calls' bodies (o32 register values in and out).
u32 sys_mmap_pgoff(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 pgoff);
int sys_munmap(u32 addr, u32 len);
u32 sys_brk(u32 brk);
int sys_mprotect(u32 start, u32 len, u32 prot);

// Mapping calls for the kernel's own users (the program loader, drivers):
// do_mmap_pgoff under mmap_sem, then pre-faulting when asked; vm_mmap takes
// a byte offset.
u32 vm_mmap_pgoff(file* filp, u32 addr, u32 len, u32 prot, u32 flag, u32 pgoff);
u32 vm_mmap(file* filp, u32 addr, u32 len, u32 prot, u32 flag, u32 offset);
// The PID of the thread (the task, or with in_group any thread of its
// group) whose user stack pointer lies in the area, or 0.
s32 vm_is_stack(task_struct* task, vm_area_struct* vma, bool in_group);
// Copies of user memory in kmalloc memory, or error pointers (-ENOMEM,
// -EFAULT; -EINVAL for a string longer than n).
void* memdup_user(u32 src, size_t len);
// Copies kernel memory that may be unmapped: 0, or -EFAULT when a byte
// could not be copied.
long probe_kernel_read(void* dst, const void* src, size_t size);
long probe_kernel_write(void* dst, const void* src, size_t size);
char* strndup_user(u32 s, long n);
u32 sys_mremap(u32 addr, u32 old_len, u32 new_len, u32 flags, u32 new_addr);
int sys_msync(u32 start, u32 len, u32 flags);

// Changes of existing areas (mmap_sem held for writing).
int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, u32 start, u32 end, u32 newflags);
u32 change_protection(vm_area_struct* vma, u32 start, u32 end, u32 newprot, bool dirty_accountable, int prot_numa);
// Moves the entries of [old_addr, old_addr + len) to new_addr; the bytes
// covered (less than len only when a table could not be allocated).
u32 move_page_tables(vm_area_struct* vma, u32 old_addr, vm_area_struct* new_vma, u32 new_addr, u32 len,
                     bool need_rmap_locks);

// Stack growth.
int expand_stack(vm_area_struct* vma, u32 address);
int expand_downwards(vm_area_struct* vma, u32 address);
vm_area_struct* find_extend_vma(mm_struct* mm, u32 addr);

// ---- Page tables and faults ----------------------------------------------------

int __pte_alloc(mm_struct* mm, vm_area_struct* vma, u32* dir_entry, u32 address);
// Gives an empty slot of the kernel's own directory (mapped kernel space)
// a zeroed page table: 0, or -ENOMEM. A slot filled meanwhile is kept.
int __pte_alloc_kernel(u32* dir_entry, u32 address);
void pmd_clear_bad(u32* dir_entry);
page* vm_normal_page(vm_area_struct* vma, u32 addr, u32 pte);
// Maps a kernel page (not anonymous) at addr of the area (mmap_sem held
// for writing): 0, -EFAULT outside the area, -EINVAL, -ENOMEM, or -EBUSY
// where something is mapped already.
int vm_insert_page(vm_area_struct* vma, u32 addr, page* pg);
// Maps size bytes of raw page frames from pfn at addr in vma as I/O memory
// with prot: 0, -EINVAL (part of a private area), -ENOMEM.
int remap_pfn_range(vm_area_struct* vma, u32 addr, u32 pfn, u32 size, u32 prot);
// Maps one raw frame at addr of a VM_PFNMAP or VM_MIXEDMAP area: 0,
// -EFAULT outside the area, -ENOMEM, -EBUSY where something is mapped.
int vm_insert_pfn(vm_area_struct* vma, u32 addr, u32 pfn);
// The same in a VM_MIXEDMAP area, where a frame with a page record is
// mapped as that page.
int vm_insert_mixed(vm_area_struct* vma, u32 addr, u32 pfn);
// Maps the physical range [start, start + len) over the whole area from its
// page offset on: 0, or -EINVAL when the range does not cover the area.
int vm_iomap_memory(vm_area_struct* vma, u32 start, u32 len);
// Calls fn for the entry slot of every page of [addr, addr + size),
// allocating page tables as needed: 0, -ENOMEM or fn's first non-zero
// result.
using pte_fn_t = int (*)(u32* pte, page* table, u32 addr, void* data);
int apply_to_page_range(mm_struct* mm, u32 addr, u32 size, pte_fn_t fn, void* data);
// The frame behind the present entry at addr of a VM_IO or VM_PFNMAP area:
// 0, or -EINVAL.
int follow_pfn(vm_area_struct* vma, u32 addr, u32* pfn);
// Unmaps [addr, addr + size) of a VM_PFNMAP area: 0, or -1 when the range
// is not inside such an area.
int zap_vma_ptes(vm_area_struct* vma, u32 addr, u32 size);
void print_bad_pte(vm_area_struct* vma, u32 addr, u32 pte, page* pg);
int copy_page_range(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma);

// A tear-down: pages unmapped are freed only after the TLB flush.
struct mmu_gather_batch {
  mmu_gather_batch* next;
  u32 nr;
  u32 max;
  page** pages;  // max slots: the gather's own, or the rest of the batch's page
};
inline constexpr u32 MMU_GATHER_BUNDLE = 8;
inline constexpr u32 MAX_GATHER_BATCH_COUNT = 9;
struct mmu_gather {
  mm_struct* mm;
  u32 start, end;
  bool need_flush;
  bool fast_mode;
  bool fullmm;
  mmu_gather_batch* active;
  mmu_gather_batch local;
  page* local_pages[MMU_GATHER_BUNDLE];
  u32 batch_count;
};
void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, bool fullmm);
int __tlb_remove_page(mmu_gather* tlb, page* pg);
void tlb_flush_mmu(mmu_gather* tlb);
void tlb_finish_mmu(mmu_gather* tlb, u32 start, u32 end);

struct zap_details;
void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, u32 start, u32 end);
void zap_page_range(vm_area_struct* vma, u32 start, u32 size, zap_details* details);
struct address_space;
// Unmaps the file pages of [holebegin, holebegin + holelen) (0: to the end)
// from every area that maps them; private copies go only with even_cows.
void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, bool even_cows);
// The tree of a mapping's shared linear areas, keyed by their page-offset
// ranges.
void vma_interval_tree_insert(vm_area_struct* node, rb_root* root);
void vma_interval_tree_remove(vm_area_struct* node, rb_root* root);
vm_area_struct* vma_interval_tree_iter_first(rb_root* root, u32 start, u32 last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, u32 start, u32 last);
void free_pgd_range(mmu_gather* tlb, u32 addr, u32 end, u32 floor, u32 ceiling);
void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, u32 floor, u32 ceiling);

// The zero pages: one per cache colour.
extern u32 zero_pfn;
int init_zero_pfn();
bool is_zero_pfn(u32 pfn);

u32 handle_mm_fault(mm_struct* mm, vm_area_struct* vma, u32 address, u32 flags);
int fixup_user_fault(task_struct* tsk, mm_struct* mm, u32 address, u32 fault_flags);

// Pinning user pages.
inline constexpr u32 FOLL_WRITE = 0x1;
inline constexpr u32 FOLL_TOUCH = 0x2;
inline constexpr u32 FOLL_GET = 0x4;
inline constexpr u32 FOLL_DUMP = 0x8;
inline constexpr u32 FOLL_FORCE = 0x10;
inline constexpr u32 FOLL_NOWAIT = 0x20;
inline constexpr u32 FOLL_MLOCK = 0x40;
inline constexpr u32 FOLL_HWPOISON = 0x100;
inline constexpr u32 FOLL_NUMA = 0x200;
inline constexpr u32 FOLL_MIGRATION = 0x400;
page* follow_page_mask(vm_area_struct* vma, u32 address, u32 foll_flags, u32* page_mask);
long __get_user_pages(task_struct* tsk, mm_struct* mm, u32 start, u32 nr_pages, u32 gup_flags, page** pages,
                      vm_area_struct** vmas, int* nonblocking);
long get_user_pages(task_struct* tsk, mm_struct* mm, u32 start, u32 nr_pages, int write, int force, page** pages,
                    vm_area_struct** vmas);
// Pins the pages of nr_pages from start of the current address space
// without its semaphore where their entries allow, the rest through
// get_user_pages: the number pinned, or an error when none was.
int get_user_pages_fast(u32 start, int nr_pages, int write, page** pages);
// The same without the fall-back: never sleeps; the number pinned before
// the first page that could not be.
int __get_user_pages_fast(u32 start, int nr_pages, int write, page** pages);
// Copies len bytes between buf and addr of mm, page by page, faulting and
// breaking copy-on-write as needed (faults counted on tsk when given): the
// bytes transferred, up to the first page that could not be had.
int __access_remote_vm(task_struct* tsk, mm_struct* mm, u32 addr, void* buf, int len, int write);
int access_remote_vm(mm_struct* mm, u32 addr, void* buf, int len, int write);

// ---- Memory locking, pre-faulting, advice and residency ----------------------------

inline constexpr u32 MCL_CURRENT = 0x1;
inline constexpr u32 MCL_FUTURE = 0x2;

// Whether the caller may lock memory at all: CAP_IPC_LOCK or a non-zero
// locked-memory limit.
int can_do_mlock();
// Page-level lock state (page locked by the caller): mlock_vma_page marks
// the page and moves it to the unevictable list; munlock_vma_page clears
// the mark and puts the page back on its proper list unless another locked
// area still maps it (returns a page mask, always 0); clear_page_mlock
// drops the mark of a page whose last mapping goes.
void mlock_vma_page(page* pg);
u32 munlock_vma_page(page* pg);
void clear_page_mlock(page* pg);
// Clears VM_LOCKED on the area and munlocks the pages of [start, end)
// (mmap_sem held).
void munlock_vma_pages_range(vm_area_struct* vma, u32 start, u32 end);
// Faults in [start, end) of the area, mlocking the pages of a locked area:
// the pages done, or an error. *nonblocking becomes 0 when a fault released
// mmap_sem.
long __mlock_vma_pages_range(vm_area_struct* vma, u32 start, u32 end, int* nonblocking);
// Pre-faults [start, start + len) of the current address space (mmap_sem
// not held): 0, or the first error unless ignore_errors.
int __mm_populate(u32 start, u32 len, int ignore_errors);
inline void mm_populate(u32 start, u32 len) { __mm_populate(start, len, 1); }

struct user_struct;
// Charges size bytes of locked shared memory to the user (taking a
// reference on it): 1 if allowed, 0 if refused. user_shm_unlock reverses it.
int user_shm_lock(u32 size, user_struct* user);
void user_shm_unlock(u32 size, user_struct* user);

// The system calls' bodies.
int sys_mlock(u32 start, u32 len);
int sys_munlock(u32 start, u32 len);
int sys_mlockall(u32 flags);
int sys_munlockall();
int sys_madvise(u32 start, u32 len, u32 advice);
int sys_mincore(u32 start, u32 len, u32 vec);
int access_process_vm(task_struct* tsk, u32 addr, void* buf, int len, int write);
vm_area_struct* get_gate_vma(mm_struct* mm);
int in_gate_area_no_mm(u32 addr);

}  // namespace zelvo
