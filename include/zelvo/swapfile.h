// Swap areas, their slots and the swap cache: the entry that names one
// page slot, the per-area record with its map of use counts, the slot
// operations and the swap cache's page operations.
#pragma once

#include <asm/pgtable-swap.h>
#include <zelvo/address_space.h>
#include <zelvo/list.h>
#include <zelvo/mm_types.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <zelvo/types.h>

namespace zelvo {

struct block_device;
struct file;
struct vm_area_struct;
struct writeback_control;

// ---- Entries -------------------------------------------------------------------

// One slot of one area: the area number in bits 25 and up, the page offset
// in bits 0-24. 0 names no slot (offset 0 is every area's header).
struct swap_entry {
  u32 val;
};
inline constexpr u32 SWP_TYPE_SHIFT = 25;
inline constexpr u32 SWP_OFFSET_MASK = (1u << SWP_TYPE_SHIFT) - 1;
inline constexpr int MAX_SWAPFILES = 32;

inline swap_entry swp_entry(u32 type, u32 offset) { return {(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)}; }
inline u32 swp_type(swap_entry e) { return e.val >> SWP_TYPE_SHIFT; }
inline u32 swp_offset(swap_entry e) { return e.val & SWP_OFFSET_MASK; }

// Between entries and the swap form of a page-table entry.
inline bool is_swap_pte(pte_t pte) { return !pte_is_none(pte) && !pte_is_present(pte) && !pte_file(pte); }
inline swap_entry pte_to_swp_entry(pte_t pte) { return swp_entry(__swp_type_of_pte(pte), __swp_offset_of_pte(pte)); }
inline pte_t swp_entry_to_pte(swap_entry e) { return __swp_pte(swp_type(e), swp_offset(e)); }

// ---- Areas ---------------------------------------------------------------------

// Bits of swap_info_struct::flags; from 0x100 up, the count of scanners.
inline constexpr u32 SWP_USED = 0x1;
inline constexpr u32 SWP_WRITEOK = 0x2;
inline constexpr u32 SWP_DISCARDABLE = 0x4;
inline constexpr u32 SWP_DISCARDING = 0x8;
inline constexpr u32 SWP_SOLIDSTATE = 0x10;
inline constexpr u32 SWP_CONTINUED = 0x20;
inline constexpr u32 SWP_BLKDEV = 0x40;
inline constexpr u32 SWP_FILE = 0x80;
inline constexpr u32 SWP_SCANNING = 0x100;

// Flags of swapon.
inline constexpr u32 SWAP_FLAG_PRIO_MASK = 0x7FFF;
inline constexpr u32 SWAP_FLAG_PREFER = 0x8000;
inline constexpr u32 SWAP_FLAG_DISCARD = 0x10000;
inline constexpr u32 SWAP_FLAGS_VALID = SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD;

// The bytes of swap_map.
inline constexpr u8 SWAP_MAP_MAX = 0x3E;
inline constexpr u8 SWAP_MAP_BAD = 0x3F;
inline constexpr u8 SWAP_HAS_CACHE = 0x40;
inline constexpr u8 COUNT_CONTINUED = 0x80;
inline constexpr u8 SWAP_MAP_SHMEM = 0xBF;
inline constexpr u8 SWAP_CONT_MAX = 0x7F;
// Private word of a swap_map page that heads a continuation list.
inline constexpr unsigned long SWAP_CONT_HEAD = 0x20;

inline constexpr u32 SWAPFILE_CLUSTER = 256;
inline constexpr u32 MAX_SWAP_BADPAGES = 637;

struct swap_extent {
  list_head list;
  u32 start_page;
  u32 nr_pages;
  u64 start_block;
};

struct swap_info_struct {
  u32 flags;
  s16 prio;
  s8 type;
  s8 next;
  u32 max;
  u8* swap_map;
  u32 lowest_bit, highest_bit;
  u32 pages, inuse_pages;
  u32 cluster_next, cluster_nr;
  u32 lowest_alloc, highest_alloc;
  swap_extent* curr_swap_extent;
  swap_extent first_swap_extent;
  block_device* bdev;
  file* swap_file;
  u32 old_block_size;
  spinlock lock;
};

struct swap_list_t {
  int head;
  int next;
};

extern swap_info_struct* swap_info[MAX_SWAPFILES];
extern int nr_swapfiles;
extern swap_list_t swap_list;
extern spinlock swap_lock;
extern int least_priority;
extern int highest_priority_index;
// Guards the list of address spaces that hold swap entries (swap_mm_link,
// headed by init_mm).
extern spinlock mmlist_lock;

// The area record of a swap-cache page.
swap_info_struct* page_swap_info(page* pg);
// A swap-cache page's place in its swap file: the file's address_space and
// the page's slot in it, for file systems that carry swap files.
address_space* __page_file_mapping(page* pg);
u32 __page_file_index(page* pg);
// The mapping and index of any page in its file: a swap-cache page's in its
// swap file, other pages' own.
inline address_space* page_file_mapping(page* pg) {
  return PageSwapCache(pg) ? __page_file_mapping(pg) : static_cast<address_space*>(pg->mapping);
}
inline u32 page_file_index(page* pg) { return PageSwapCache(pg) ? __page_file_index(pg) : pg->index; }
// The device block (in pages) of a swap-cache page; *bdev set to its device.
u64 map_swap_page(page* pg, block_device** bdev);
int add_swap_extent(swap_info_struct* si, u32 start_page, u32 nr_pages, u64 start_block);
void destroy_swap_extents(swap_info_struct* si);
// Free and total swap pages, counting the slots of areas being switched off.
void si_swapinfo(unsigned long* freeswap, unsigned long* totalswap);

struct file_operations;
// /proc/swaps.
extern const file_operations proc_swaps_operations;

s32 sys_swapon(u32 path_user, u32 swap_flags);
s32 sys_swapoff(u32 path_user);
int try_to_unuse(u32 type, bool frontswap, u32 pages);

// Where the area maps the page, or -EFAULT when it cannot (reverse
// mapping).
u32 page_address_in_vma(page* pg, vm_area_struct* vma);

// Counts the young page-table entries of a page, making them old; the
// union of the flags of the areas that used it in *vm_flags (with
// VM_LOCKED when a locked area maps it). A file page the caller has not
// locked is locked for the walk; if it is busy it counts as used once.
int page_referenced(page* pg, int is_locked, u32* vm_flags);
// One mapping's share of page_referenced: tests and clears the accessed bit
// of the entry mapping pg at address; 1 if it counts as a reference, whose
// area flags join vm_flags. Each entry looked at takes one from mapcount; a
// locked area sets it to 0 and adds VM_LOCKED, ending the walk.
int page_referenced_one(page* pg, vm_area_struct* vma, u32 address, int* mapcount, u32* vm_flags);
// Takes the (locked) page out of every page table that maps it, with the
// TTU_* action and flags: an anonymous swap-cache page leaves its swap
// entry behind, a file page nothing. SWAP_SUCCESS, SWAP_AGAIN (still
// mapped), SWAP_FAIL (recently used, or no slot use left) or SWAP_MLOCK.
int try_to_unmap(page* pg, u32 flags);

// ---- Slots and counts ------------------------------------------------------------

swap_entry get_swap_page();
swap_entry get_swap_page_of_type(int type);
void swap_free(swap_entry e);
void swapcache_free(swap_entry e, page* pg);
int swap_duplicate(swap_entry e);
int swapcache_prepare(swap_entry e);
void swap_shmem_alloc(swap_entry e);
int add_swap_count_continuation(swap_entry e, gfp_t gfp);
int free_swap_and_cache(swap_entry e);
int page_swapcount(page* pg);
int reuse_swap_page(page* pg);
// The full use count of a slot (continuations included), without the cache
// flag; -1 for an invalid entry.
int swap_count_of(swap_entry e);
// Frees the continuation pages of an area.
void free_swap_count_continuations(swap_info_struct* si);
// The next used slot after prev (wrapping once); 0 when none is left.
u32 find_next_to_unuse(swap_info_struct* si, u32 prev);

// ---- The swap cache --------------------------------------------------------------

extern address_space swapper_spaces[MAX_SWAPFILES];
extern const address_space_operations swap_aops;
extern backing_dev_info swap_backing_dev_info;
inline address_space* swap_address_space(swap_entry e) { return &swapper_spaces[swp_type(e)]; }
inline swap_entry page_swap_entry(const page* pg) { return {static_cast<u32>(pg->private_)}; }

int add_to_swap_cache(page* pg, swap_entry e, gfp_t gfp);
int __add_to_swap_cache(page* pg, swap_entry e);
void __delete_from_swap_cache(page* pg);
void delete_from_swap_cache(page* pg);
page* lookup_swap_cache(swap_entry e);
page* read_swap_cache_async(swap_entry e, gfp_t gfp, vm_area_struct* vma, u32 addr);
page* swapin_readahead(swap_entry e, gfp_t gfp, vm_area_struct* vma, u32 addr);
void free_page_and_swap_cache(page* pg);
void free_pages_and_swap_cache(page** pages, int nr);
void swap_state_init();

// ---- Swap I/O ----------------------------------------------------------------------

int swap_writepage(page* pg, writeback_control* wbc);
int swap_readpage(page* pg);
int swap_set_page_dirty(page* pg);

}  // namespace zelvo
