// Swap areas: switching a block device or a regular file on (checking its
// header, building the map of slot counts and the extents that turn slots
// into device blocks) and off (bringing every page back first), the
// priority list the slot allocator walks, and /proc/swaps.
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/namei.h>
#include <zelvo/oom.h>
#include <zelvo/pagemap.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmalloc.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

namespace zelvo {

swap_info_struct* swap_info[MAX_SWAPFILES];
int nr_swapfiles;
swap_list_t swap_list = {-1, -1};
spinlock swap_lock;
spinlock mmlist_lock;
int least_priority;
int highest_priority_index = -1;

namespace {

// The inode flag of an active swap file (writes and truncation refuse it).
constexpr u32 S_SWAPFILE = 0x100;

mutex swapon_mutex;
int proc_poll_event;
waitqueue_head proc_poll_wait;

void swap_areas_init() {
  static bool done;
  if (done) return;
  done = true;
  mutex_init(&swapon_mutex);
  init_waitqueue_head(&proc_poll_wait);
  swap_state_init();
}

void swap_event() {
  __atomic_fetch_add(&proc_poll_event, 1, __ATOMIC_SEQ_CST);
  wake_up_interruptible(&proc_poll_wait);
}

// ---- The header ----

constexpr u32 HDR_VERSION = 1024, HDR_LAST_PAGE = 1028, HDR_NR_BADPAGES = 1032, HDR_BADPAGES = 1536;
constexpr u32 HDR_MAGIC = PAGE_SIZE - 10;
constexpr u32 MAX_AREA_PAGES = PTE_SWAP_OFFSET_LIMIT;

u32 get_le(const u8* p) { return p[0] | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void put_le(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void swab_word(u8* p) { put_le(p, __builtin_bswap32(get_le(p))); }

// Checks page 0 and fills in the map bounds; the page count, or 0 after a
// logged or silent -EINVAL (*err set).
u32 read_swap_header(swap_info_struct* si, u8* hdr, inode* ino, int* err) {
  *err = -EINVAL;
  if (memcmp(hdr + HDR_MAGIC, "SWAPSPACE2", 10)) {
    printk(KERN_ERR "Unable to find swap-space signature\n");
    return 0;
  }
  // Written on a machine of the other byte order: reverse the words first.
  if (get_le(hdr + HDR_VERSION) != 1 && __builtin_bswap32(get_le(hdr + HDR_VERSION)) == 1) {
    swab_word(hdr + HDR_VERSION);
    swab_word(hdr + HDR_LAST_PAGE);
    swab_word(hdr + HDR_NR_BADPAGES);
    u32 n = get_le(hdr + HDR_NR_BADPAGES);
    for (u32 i = 0; i < n && i < MAX_SWAP_BADPAGES; i++) swab_word(hdr + HDR_BADPAGES + 4 * i);
  }
  u32 version = get_le(hdr + HDR_VERSION);
  if (version != 1) {
    printk(KERN_WARNING "Unable to handle swap header version %d\n", static_cast<int>(version));
    return 0;
  }
  si->lowest_bit = 1;
  si->cluster_next = 1;
  si->cluster_nr = 0;
  u32 last_page = get_le(hdr + HDR_LAST_PAGE);
  u32 maxpages = last_page + 1 < last_page || last_page + 1 > MAX_AREA_PAGES ? MAX_AREA_PAGES : last_page + 1;
  si->highest_bit = maxpages - 1;
  u64 size_pages = static_cast<u64>(i_size_read(ino)) >> PAGE_SHIFT;
  if (size_pages && size_pages < maxpages) {
    printk(KERN_WARNING "Swap area shorter than signature indicates\n");
    return 0;
  }
  u32 nr_bad = get_le(hdr + HDR_NR_BADPAGES);
  if (nr_bad && S_ISREG(ino->i_mode)) return 0;
  if (nr_bad > MAX_SWAP_BADPAGES) return 0;
  *err = 0;
  return maxpages;
}

// ---- Extents ----

// Turns a regular file's blocks into page extents through bmap; the
// number of extents, or -EINVAL for a file with holes.
int generic_swapfile_activate(swap_info_struct* si, file* swap_file, u64* span) {
  address_space* mapping = swap_file->f_mapping;
  inode* ino = mapping->host;
  u32 blkbits = ino->i_blkbits;
  u32 blocks_per_page = PAGE_SIZE >> blkbits;
  u64 last_block = static_cast<u64>(i_size_read(ino)) >> blkbits;
  u32 page_no = 0;
  u64 lowest = ~0ull, highest = 0;
  int nr_extents = 0;
  u64 probe = 0;
  while (probe + blocks_per_page <= last_block && page_no < si->max) {
    cond_resched();
    u32 first = mapping->a_ops->bmap(mapping, static_cast<u32>(probe));
    if (!first) {
      printk(KERN_ERR "swapon: swapfile has holes\n");
      return -EINVAL;
    }
    bool ok = !(first & (blocks_per_page - 1));
    for (u32 i = 1; ok && i < blocks_per_page; i++) {
      u32 b = mapping->a_ops->bmap(mapping, static_cast<u32>(probe + i));
      if (!b) {
        printk(KERN_ERR "swapon: swapfile has holes\n");
        return -EINVAL;
      }
      ok = b == first + i;
    }
    if (!ok) {
      probe++;
      continue;
    }
    u64 page_block = first >> (PAGE_SHIFT - blkbits);
    if (page_no) {
      if (page_block < lowest) lowest = page_block;
      if (page_block > highest) highest = page_block;
    }
    int ret = add_swap_extent(si, page_no, 1, page_block);
    if (ret < 0) return ret;
    nr_extents += ret;
    page_no++;
    probe += blocks_per_page;
  }
  if (!page_no) page_no = 1;
  *span = page_no > 1 ? highest - lowest + 1 : 1;
  si->max = page_no;
  si->pages = page_no - 1;
  si->highest_bit = page_no - 1;
  return nr_extents;
}

int setup_swap_extents(swap_info_struct* si, u64* span) {
  if (si->flags & SWP_BLKDEV) {
    *span = si->pages;
    return add_swap_extent(si, 0, si->max, 0);
  }
  // A file system that does its own swap I/O: slots are byte offsets in the
  // file, so one extent maps them all.
  const address_space_operations* ops = si->swap_file->f_mapping->a_ops;
  if (ops->swap_activate) {
    int ret = ops->swap_activate(si, si->swap_file, span);
    if (ret < 0) return ret;
    si->flags |= SWP_FILE;
    return add_swap_extent(si, 0, si->max, 0);
  }
  return generic_swapfile_activate(si, si->swap_file, span);
}

// ---- The priority list ----

void enable_swap_info(swap_info_struct* si, int prio, u8* swap_map) {
  spin_lock(&swap_lock);
  spin_lock(&si->lock);
  si->prio = static_cast<s16>(prio >= 0 ? prio : --least_priority);
  si->swap_map = swap_map;
  si->flags |= SWP_WRITEOK;
  __atomic_fetch_add(&nr_swap_pages, static_cast<long>(si->pages), __ATOMIC_RELAXED);
  total_swap_pages += si->pages;
  // Ahead of the first area of lower or equal priority.
  int prev = -1, i = swap_list.head;
  for (; i >= 0; i = swap_info[i]->next) {
    if (si->prio >= swap_info[i]->prio) break;
    prev = i;
  }
  si->next = static_cast<s8>(i);
  if (prev < 0) swap_list.head = swap_list.next = si->type;
  else swap_info[prev]->next = si->type;
  spin_unlock(&si->lock);
  spin_unlock(&swap_lock);
}

// A free record number, with its record marked used; an error pointer.
swap_info_struct* alloc_swap_info() {
  auto* fresh = static_cast<swap_info_struct*>(kzalloc(sizeof(swap_info_struct), GFP_KERNEL));
  if (!fresh) return static_cast<swap_info_struct*>(ERR_PTR(-ENOMEM));
  spin_lock(&swap_lock);
  int type = 0;
  while (type < nr_swapfiles && (swap_info[type]->flags & SWP_USED)) type++;
  if (type >= MAX_SWAPFILES) {
    spin_unlock(&swap_lock);
    kfree(fresh);
    return static_cast<swap_info_struct*>(ERR_PTR(-EPERM));
  }
  swap_info_struct* si;
  if (type >= nr_swapfiles) {
    si = fresh;
    si->type = static_cast<s8>(type);
    spin_lock_init(&si->lock);
    __atomic_store_n(&swap_info[type], si, __ATOMIC_RELEASE);
    __atomic_store_n(&nr_swapfiles, nr_swapfiles + 1, __ATOMIC_RELEASE);
  } else {
    kfree(fresh);
    si = swap_info[type];
  }
  INIT_LIST_HEAD(&si->first_swap_extent.list);
  si->flags = SWP_USED;
  si->next = -1;
  spin_unlock(&swap_lock);
  return si;
}

bool same_file_as_other_area(swap_info_struct* si, address_space* mapping) {
  for (int i = 0; i < nr_swapfiles; i++) {
    swap_info_struct* q = swap_info[i];
    if (q != si && q->swap_file && q->swap_file->f_mapping == mapping) return true;
  }
  return false;
}

int claim_swapfile(swap_info_struct* si, inode* ino) {
  if (S_ISBLK(ino->i_mode)) {
    si->bdev = bdgrab(I_BDEV(ino));
    int err = blkdev_get(si->bdev, BLK_FMODE_READ | BLK_FMODE_WRITE | BLK_FMODE_EXCL, si);
    if (err < 0) {
      si->bdev = nullptr;
      return -EINVAL;
    }
    si->old_block_size = si->bdev->bd_block_size;
    si->flags |= SWP_BLKDEV;
    return set_blocksize(si->bdev, PAGE_SIZE);
  }
  if (S_ISREG(ino->i_mode)) {
    si->bdev = ino->i_sb->s_bdev;
    mutex_lock(&ino->i_mutex);
    if (ino->i_flags & S_SWAPFILE) return -EBUSY;
    return 0;
  }
  return -EINVAL;
}

void discard_swap(swap_info_struct* si) {
  bool all = true;
  list_head* first = &si->first_swap_extent.list;
  swap_extent* se = &si->first_swap_extent;
  do {
    u64 start = se->start_block << (PAGE_SHIFT - SECTOR_SHIFT);
    u64 nr = static_cast<u64>(se->nr_pages) << (PAGE_SHIFT - SECTOR_SHIFT);
    if (se == &si->first_swap_extent) {  // not the header
      start += PAGE_SIZE >> SECTOR_SHIFT;
      nr -= PAGE_SIZE >> SECTOR_SHIFT;
    }
    if (nr && blkdev_issue_discard(si->bdev, start, nr, GFP_KERNEL, 0)) all = false;
    cond_resched();
    se = list_entry(se->list.next, swap_extent, list);
  } while (all && &se->list != first);
  if (all) si->flags |= SWP_DISCARDABLE;
}

}  // namespace

// ---- Extents ----

int add_swap_extent(swap_info_struct* si, u32 start_page, u32 nr_pages, u64 start_block) {
  list_head* head = &si->first_swap_extent.list;
  if (start_page == 0) {
    si->first_swap_extent = {{head, head}, start_page, nr_pages, start_block};
    si->curr_swap_extent = &si->first_swap_extent;
    INIT_LIST_HEAD(head);
    return 1;
  }
  swap_extent* last = list_entry(head->prev, swap_extent, list);
  if (last->start_page + last->nr_pages == start_page && last->start_block + last->nr_pages == start_block) {
    last->nr_pages += nr_pages;
    return 0;
  }
  auto* se = static_cast<swap_extent*>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
  if (!se) return -ENOMEM;
  se->start_page = start_page;
  se->nr_pages = nr_pages;
  se->start_block = start_block;
  list_add_tail(&se->list, head);
  return 1;
}

void destroy_swap_extents(swap_info_struct* si) {
  // The flag itself goes with the rest of flags once scanners are out.
  if (si->flags & SWP_FILE) {
    const address_space_operations* ops = si->swap_file->f_mapping->a_ops;
    if (ops->swap_deactivate) ops->swap_deactivate(si->swap_file);
  }
  list_head* head = &si->first_swap_extent.list;
  if (!head->next) return;
  while (head->next != head) {
    swap_extent* se = list_entry(head->next, swap_extent, list);
    list_del(&se->list);
    kfree(se);
  }
  si->curr_swap_extent = nullptr;
}

swap_info_struct* page_swap_info(page* pg) {
  BUG_ON(!PageSwapCache(pg));
  return swap_info[swp_type(page_swap_entry(pg))];
}

address_space* __page_file_mapping(page* pg) { return page_swap_info(pg)->swap_file->f_mapping; }

u32 __page_file_index(page* pg) {
  BUG_ON(!PageSwapCache(pg));
  return swp_offset(page_swap_entry(pg));
}

u64 map_swap_page(page* pg, block_device** bdev) {
  swap_entry e = page_swap_entry(pg);
  swap_info_struct* si = swap_info[swp_type(e)];
  u32 offset = swp_offset(e);
  *bdev = si->bdev;
  swap_extent* start = si->curr_swap_extent;
  swap_extent* se = start;
  for (;;) {
    if (se->start_page <= offset && offset < se->start_page + se->nr_pages) {
      si->curr_swap_extent = se;
      return se->start_block + (offset - se->start_page);
    }
    list_head* n = se->list.next;
    se = list_entry(n, swap_extent, list);
    BUG_ON(se == start);
  }
}

void si_swapinfo(unsigned long* freeswap, unsigned long* totalswap) {
  unsigned long leaving = 0;
  spin_lock(&swap_lock);
  for (int i = 0; i < nr_swapfiles; i++) {
    swap_info_struct* si = swap_info[i];
    if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK)) leaving += si->inuse_pages;
  }
  *freeswap = static_cast<unsigned long>(get_nr_swap_pages()) + leaving;
  *totalswap = static_cast<unsigned long>(total_swap_pages) + leaving;
  spin_unlock(&swap_lock);
}

// ---- swapon ----

s32 sys_swapon(u32 path_user, u32 swap_flags) {
  if (swap_flags & ~SWAP_FLAGS_VALID) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  swap_areas_init();
  swap_info_struct* si = alloc_swap_info();
  if (IS_ERR(si)) return static_cast<s32>(PTR_ERR(si));

  pathname_record* name = getname(path_user);
  page* hdr_page = nullptr;
  u8* swap_map = nullptr;
  inode* ino = nullptr;
  bool inode_locked = false;
  int error;
  u32 maxpages, nr_good;
  u64 span = 0;
  int nr_extents = 0;
  file* swap_file = nullptr;
  if (IS_ERR(name)) {
    error = static_cast<int>(PTR_ERR(name));
    name = nullptr;
    goto bad;
  }
  swap_file = filp_open(name->name, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(swap_file)) {
    error = static_cast<int>(PTR_ERR(swap_file));
    swap_file = nullptr;
    goto bad;
  }
  si->swap_file = swap_file;
  if (same_file_as_other_area(si, swap_file->f_mapping)) {
    error = -EBUSY;
    goto bad;
  }
  ino = swap_file->f_mapping->host;
  error = claim_swapfile(si, ino);
  inode_locked = S_ISREG(ino->i_mode);
  if (error) goto bad;

  if (!swap_file->f_mapping->a_ops->readpage) {
    error = -EINVAL;
    goto bad;
  }
  hdr_page = read_mapping_page(swap_file->f_mapping, 0, swap_file);
  if (IS_ERR(hdr_page)) {
    error = static_cast<int>(PTR_ERR(hdr_page));
    hdr_page = nullptr;
    goto bad;
  }
  {
    u8* hdr = static_cast<u8*>(page_address(hdr_page));
    maxpages = read_swap_header(si, hdr, ino, &error);
    if (!maxpages) goto bad;
    swap_map = static_cast<u8*>(vzalloc(maxpages));
    if (!swap_map) {
      error = -ENOMEM;
      goto bad;
    }
    nr_good = maxpages - 1;
    u32 last_page = get_le(hdr + HDR_LAST_PAGE);
    for (u32 i = 0; i < get_le(hdr + HDR_NR_BADPAGES); i++) {
      u32 bad = get_le(hdr + HDR_BADPAGES + 4 * i);
      if (!bad || bad > last_page) {
        error = -EINVAL;
        goto bad;
      }
      if (bad < maxpages) {
        swap_map[bad] = SWAP_MAP_BAD;
        nr_good--;
      }
    }
  }
  if (nr_good) {
    swap_map[0] = SWAP_MAP_BAD;
    si->max = maxpages;
    si->pages = nr_good;
    si->swap_map = swap_map;  // the extents of a file are found through it
    nr_extents = setup_swap_extents(si, &span);
    si->swap_map = nullptr;
    if (nr_extents < 0) {
      error = nr_extents;
      goto bad;
    }
    nr_good = si->pages;
  }
  if (!nr_good) {
    printk(KERN_WARNING "Empty swap-file\n");
    error = -EINVAL;
    goto bad;
  }
  if (si->bdev) {
    if (blkdev_queue* q = bdev_get_queue(si->bdev); q && blk_queue_flag(q, QF_NONROT)) {
      si->flags |= SWP_SOLIDSTATE;
      si->cluster_next = 1 + get_random_int() % si->highest_bit;
    }
    if ((swap_flags & SWAP_FLAG_DISCARD) && (si->flags & SWP_BLKDEV)) discard_swap(si);
  }

  mutex_lock(&swapon_mutex);
  enable_swap_info(si, (swap_flags & SWAP_FLAG_PREFER) ? static_cast<int>(swap_flags & SWAP_FLAG_PRIO_MASK) : -1,
                   swap_map);
  printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s\n", si->pages * 4,
         name->name, si->prio, nr_extents, static_cast<unsigned long long>(span) * 4,
         (si->flags & SWP_SOLIDSTATE) ? "SS" : "", (si->flags & SWP_DISCARDABLE) ? "D" : "", "");
  mutex_unlock(&swapon_mutex);
  swap_event();
  if (S_ISREG(ino->i_mode)) ino->i_flags |= S_SWAPFILE;
  error = 0;
  goto out;

bad:
  if (si->bdev && (si->flags & SWP_BLKDEV)) {
    set_blocksize(si->bdev, static_cast<int>(si->old_block_size));
    blkdev_put(si->bdev, BLK_FMODE_READ | BLK_FMODE_WRITE | BLK_FMODE_EXCL);
  }
  destroy_swap_extents(si);
  spin_lock(&swap_lock);
  si->swap_file = nullptr;
  si->bdev = nullptr;
  si->flags = 0;
  spin_unlock(&swap_lock);
  vfree(swap_map);
  if (swap_file) {
    if (inode_locked) {
      mutex_unlock(&ino->i_mutex);
      inode_locked = false;
    }
    filp_close(swap_file, nullptr);
  }
out:
  if (hdr_page) put_page(hdr_page);
  if (name) putname(name);
  if (inode_locked) mutex_unlock(&ino->i_mutex);
  return error;
}

// ---- Taking pages back ----

namespace {

// Replaces the swap form of entry in one page-table entry by the page;
// 1 when it did.
int unuse_pte(vm_area_struct* vma, pte_t* ptep, u32 addr, swap_entry entry, page* pg) {
  mm_struct* mm = vma->vm_mm;
  spin_lock(&mm->page_table_lock);
  if (*ptep != swp_entry_to_pte(entry)) {
    spin_unlock(&mm->page_table_lock);
    return 0;
  }
  dec_mm_counter(mm, MM_SWAPENTS);
  inc_mm_counter(mm, MM_ANONPAGES);
  get_page(pg);
  set_pte(ptep, pte_mkold(pfn_pte_prot(page_to_pfn(pg), vma->vm_page_prot)));
  page_add_anon_rmap(pg, vma, addr);
  swap_free(entry);
  activate_page(pg);
  spin_unlock(&mm->page_table_lock);
  return 1;
}

int unuse_vma(vm_area_struct* vma, swap_entry entry, page* pg) {
  u32 start = vma->vm_start, end = vma->vm_end;
  if (page_mapped(pg) && page_anon_vma(pg)) {
    u32 addr = page_address_in_vma(pg, vma);
    if (addr == static_cast<u32>(-EFAULT)) return 0;
    start = addr;
    end = addr + PAGE_SIZE;
  }
  pte_t want = swp_entry_to_pte(entry);
  for (u32 addr = start; addr < end; addr += PAGE_SIZE) {
    pgd_t dir = vma->vm_mm->pgd[pgd_index(addr)];
    if (pgd_none(dir) || pgd_bad(dir)) {
      addr = (addr | (PGDIR_SIZE - 1)) - PAGE_SIZE + 1;
      if (addr + PAGE_SIZE < addr) break;
      continue;
    }
    pte_t* ptep = pte_offset(vma->vm_mm->pgd, addr);
    if (*ptep == want && unuse_pte(vma, ptep, addr, entry, pg)) return 1;
  }
  return 0;
}

int unuse_mm(mm_struct* mm, swap_entry entry, page* pg) {
  if (!down_read_trylock(&mm->mmap_sem)) {
    activate_page(pg);
    unlock_page(pg);
    down_read(&mm->mmap_sem);
    lock_page(pg);
  }
  for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next)
    if (vma->anon_vma && unuse_vma(vma, entry, pg)) break;
  up_read(&mm->mmap_sem);
  return 0;
}

int slot_count(swap_info_struct* si, u32 i) { return si->swap_map[i] & ~SWAP_HAS_CACHE; }

}  // namespace

int try_to_unuse(u32 type, bool, u32) {
  swap_info_struct* si = swap_info[type];
  mm_struct* start_mm = &init_mm;
  atomic_inc(&init_mm.mm_users);
  int retval = 0;
  u32 i = 0;
  while ((i = find_next_to_unuse(si, i)) != 0) {
    if (signal_pending(get_current())) {
      retval = -EINTR;
      break;
    }
    swap_entry entry = swp_entry(type, i);
    page* pg = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
    if (!pg) {
      if (!si->swap_map[i] || si->swap_map[i] == SWAP_MAP_BAD) continue;
      retval = -ENOMEM;
      break;
    }
    if (atomic_read(&start_mm->mm_users) == 1) {
      mmput(start_mm);
      start_mm = &init_mm;
      atomic_inc(&init_mm.mm_users);
    }
    wait_on_page_locked(pg);
    wait_on_page_writeback(pg);
    lock_page(pg);
    wait_on_page_writeback(pg);
    if (slot_count(si, i) == SWAP_MAP_SHMEM) {
      // A tmpfs page goes back into its file, which releases the page.
      retval = shmem_unuse(entry, pg);
      if (retval) break;
      cond_resched();
      continue;
    }
    int count = slot_count(si, i);
    if (count && start_mm != &init_mm) retval = unuse_mm(start_mm, entry, pg);
    if (slot_count(si, i) && !retval) {
      int set_start = count == slot_count(si, i);
      mm_struct* prev = start_mm;
      atomic_inc(&prev->mm_users);
      spin_lock(&mmlist_lock);
      list_head* p = &start_mm->swap_mm_link;
      while (slot_count(si, i) && !retval && (p = p->next) != &start_mm->swap_mm_link) {
        mm_struct* mm = list_entry(p, mm_struct, swap_mm_link);
        int users = atomic_read(&mm->mm_users);
        while (users && atomic_cmpxchg(&mm->mm_users, users, users + 1) != users) users = atomic_read(&mm->mm_users);
        if (!users) continue;
        spin_unlock(&mmlist_lock);
        mmput(prev);
        prev = mm;
        cond_resched();
        count = slot_count(si, i);
        if (mm == &init_mm) {
          set_start = 1;
        } else {
          retval = unuse_mm(mm, entry, pg);
          if (set_start && count != slot_count(si, i)) {
            mmput(start_mm);
            atomic_inc(&mm->mm_users);
            start_mm = mm;
            set_start = 0;
          }
        }
        spin_lock(&mmlist_lock);
      }
      spin_unlock(&mmlist_lock);
      mmput(prev);
    }
    if (retval) {
      unlock_page(pg);
      put_page(pg);
      break;
    }
    if (slot_count(si, i) && PageDirty(pg) && PageSwapCache(pg)) {
      writeback_control wbc = {};
      wbc.sync_mode = WB_SYNC_NONE;
      swap_writepage(pg, &wbc);
      lock_page(pg);
      wait_on_page_writeback(pg);
    }
    if (PageSwapCache(pg) && page_swap_entry(pg).val == entry.val) delete_from_swap_cache(pg);
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    cond_resched();
  }
  mmput(start_mm);
  return retval;
}

// ---- swapoff ----

s32 sys_swapoff(u32 path_user) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  swap_areas_init();
  task_struct* tsk = get_current();
  BUG_ON(!tsk->mm);
  pathname_record* name = getname(path_user);
  if (IS_ERR(name)) return static_cast<s32>(PTR_ERR(name));
  file* victim = filp_open(name->name, O_RDWR | O_LARGEFILE, 0);
  putname(name);
  if (IS_ERR(victim)) return static_cast<s32>(PTR_ERR(victim));

  address_space* mapping = victim->f_mapping;
  spin_lock(&swap_lock);
  int prev = -1, type = swap_list.head;
  for (; type >= 0; type = swap_info[type]->next) {
    swap_info_struct* q = swap_info[type];
    if ((q->flags & SWP_WRITEOK) && q->swap_file->f_mapping == mapping) break;
    prev = type;
  }
  if (type < 0) {
    spin_unlock(&swap_lock);
    filp_close(victim, nullptr);
    return -EINVAL;
  }
  swap_info_struct* si = swap_info[type];
  if (__vm_enough_memory(tsk->mm, si->pages, capable(CAP_SYS_ADMIN))) {
    spin_unlock(&swap_lock);
    filp_close(victim, nullptr);
    return -ENOMEM;
  }
  vm_unacct_memory(si->pages);
  if (prev < 0) swap_list.head = si->next;
  else swap_info[prev]->next = si->next;
  if (type == swap_list.next) swap_list.next = swap_list.head;
  spin_lock(&si->lock);
  if (si->prio < 0) {
    // Automatic priorities stay dense: the areas after it move up by one.
    s16 prio = si->prio;
    for (int i = si->next; i >= 0; i = swap_info[i]->next) swap_info[i]->prio = prio--;
    least_priority++;
  }
  __atomic_fetch_sub(&nr_swap_pages, static_cast<long>(si->pages), __ATOMIC_RELAXED);
  total_swap_pages -= si->pages;
  si->flags &= ~SWP_WRITEOK;
  spin_unlock(&si->lock);
  spin_unlock(&swap_lock);

  tsk->signal->oom_flags |= OOM_FLAG_ORIGIN;
  int err = try_to_unuse(static_cast<u32>(type), false, 0);
  tsk->signal->oom_flags &= ~OOM_FLAG_ORIGIN;
  if (err) {
    // Back into the list: an automatic priority is a fresh one.
    enable_swap_info(si, si->prio >= 0 ? si->prio : -1, si->swap_map);
    filp_close(victim, nullptr);
    return err;
  }

  destroy_swap_extents(si);
  if (si->flags & SWP_CONTINUED) free_swap_count_continuations(si);

  mutex_lock(&swapon_mutex);
  spin_lock(&swap_lock);
  spin_lock(&si->lock);
  si->highest_bit = 0;
  while (si->flags >= SWP_SCANNING) {
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
    schedule_timeout_uninterruptible(1);
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
  }
  file* swap_file = si->swap_file;
  u8* swap_map = si->swap_map;
  block_device* bdev = si->bdev;
  bool blkdev = si->flags & SWP_BLKDEV;
  u32 old_block_size = si->old_block_size;
  si->swap_file = nullptr;
  si->max = 0;
  si->swap_map = nullptr;
  si->flags = 0;
  si->bdev = nullptr;
  spin_unlock(&si->lock);
  spin_unlock(&swap_lock);
  mutex_unlock(&swapon_mutex);
  vfree(swap_map);

  inode* ino = swap_file->f_mapping->host;
  if (blkdev) {
    set_blocksize(bdev, static_cast<int>(old_block_size));
    blkdev_put(bdev, BLK_FMODE_READ | BLK_FMODE_WRITE | BLK_FMODE_EXCL);
  } else {
    mutex_lock(&ino->i_mutex);
    ino->i_flags &= ~S_SWAPFILE;
    mutex_unlock(&ino->i_mutex);
  }
  filp_close(swap_file, nullptr);
  swap_event();
  filp_close(victim, nullptr);
  return 0;
}

// ---- /proc/swaps ----

namespace {

void* swap_start(seq_file*, s64* pos) {
  mutex_lock(&swapon_mutex);
  s64 l = *pos;
  if (!l) return SEQ_START_TOKEN;
  for (int type = 0; type < __atomic_load_n(&nr_swapfiles, __ATOMIC_ACQUIRE); type++) {
    swap_info_struct* si = swap_info[type];
    if (!(si->flags & SWP_USED) || !si->swap_map) continue;
    if (!--l) return si;
  }
  return nullptr;
}

void* swap_next(seq_file*, void* v, s64* pos) {
  int type = v == SEQ_START_TOKEN ? 0 : static_cast<swap_info_struct*>(v)->type + 1;
  for (; type < __atomic_load_n(&nr_swapfiles, __ATOMIC_ACQUIRE); type++) {
    swap_info_struct* si = swap_info[type];
    if (!(si->flags & SWP_USED) || !si->swap_map) continue;
    ++*pos;
    return si;
  }
  return nullptr;
}

void swap_stop(seq_file*, void*) { mutex_unlock(&swapon_mutex); }

int swap_show(seq_file* m, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    return 0;
  }
  auto* si = static_cast<swap_info_struct*>(v);
  char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  char* p = d_path(&si->swap_file->f_path, buf, PAGE_SIZE);
  u32 before = m->count;
  if (!IS_ERR(p)) seq_escape(m, p, " \t\n\\");
  kfree(buf);
  int len = static_cast<int>(m->count - before);
  seq_printf(m, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
             S_ISBLK(file_inode(si->swap_file)->i_mode) ? "partition" : "file\t", si->pages * 4,
             si->inuse_pages * 4, si->prio);
  return 0;
}

const seq_operations swaps_op = {.start = swap_start, .stop = swap_stop, .next = swap_next, .show = swap_show};

int swaps_open(inode*, file* f) {
  swap_areas_init();
  int ret = seq_open(f, &swaps_op);
  if (ret) return ret;
  static_cast<seq_file*>(f->private_data)->poll_event = __atomic_load_n(&proc_poll_event, __ATOMIC_SEQ_CST);
  return 0;
}

u32 swaps_poll(file* f, poll_table* wait) {
  auto* s = static_cast<seq_file*>(f->private_data);
  poll_wait(f, &proc_poll_wait, wait);
  int now = __atomic_load_n(&proc_poll_event, __ATOMIC_SEQ_CST);
  if (s->poll_event != now) {
    s->poll_event = now;
    return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
  }
  return POLLIN | POLLRDNORM;
}

}  // namespace

const file_operations proc_swaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = swaps_poll, .open = swaps_open, .release = seq_release};

int procswaps_init() {
  swap_areas_init();
  proc_create("swaps", 0, nullptr, &proc_swaps_operations);
  return 0;
}
device_initcall(procswaps_init);

}  // namespace zelvo
