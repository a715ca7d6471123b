// Swap areas switched on and off through the system calls: the image the
// host's tool formatted, /proc/swaps, the header checks, the limits on
// areas and the automatic priorities; then slots, their use counts, and
// pages written to the swap disk and read back through the swap cache.
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/fs.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/namei.h>
#include <zelvo/fs_struct.h>
#include <zelvo/err.h>
#include <zelvo/seq_file.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/task_work.h>
#include <zelvo/utility.h>
#include <zelvo/writeback.h>

#include "ktest_swap_disk.h"
#include "ktest_swap_file_fs.h"
#include "shmem_internal.h"
#include "vmscan_internal.h"
#include "../block/blk_test_disk.h"
#include "../fs/ktest_mount.h"
#include "../fs/ktest_user.h"
#include "../fs/ktest_vfs.h"

namespace zelvo {
namespace {

constexpr const char* UUID = "5a17b0e1-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr u32 DISK_BYTES = 4u << 20;  // 1024 pages

// Runs body with a ramfs root holding /swapdisk, the node of the swap disk,
// and with kernel buffers allowed as system-call arguments.
template <typename F> void with_swap_node(F body) {
  KASSERT(ktest::run_in_thread(
      [&] {
        ktest::ramfs_mount m;
        ktest::rooted_at root(m.mnt);
        ktest::own_files files;
        ktest::kernel_args args;
        KASSERT_EQ(sys_mknod(args("/swapdisk"), S_IFBLK | 0600, new_encode_dev(ktest::swap_disk::devt())), 0);
        body(args);
      },
      5000000, ktest::tick_once));
}

// swapoff belongs to a process: a test thread borrows the initial address
// space for the call.
s32 swapoff(u32 path) {
  task_struct* t = get_current();
  mm_struct* saved = t->mm;
  if (!saved) t->mm = &init_mm;
  s32 r = sys_swapoff(path);
  t->mm = saved;
  return r;
}

// /proc/swaps as a reader sees it.
const char* proc_swaps() {
  // In simulated RAM, where user copies reach; kept until the next call.
  constexpr u32 SIZE = 1024;
  static char* out;
  kfree(out);
  out = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  file f = {};
  f.f_mode = FM_READ;
  if (proc_swaps_operations.open(nullptr, &f)) return "";
  seq_read(&f, __user_copy_kaddr(out), SIZE - 1, &f.f_pos);
  seq_release(nullptr, &f);
  return out;
}

KTEST(swap_areas, the_formatted_image_goes_on_and_off) {
  ktest::swap_disk disk(DISK_BYTES, "-L zelvo-swap -U 5a17b0e1-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
  KASSERT(disk.ready);
  long total_before = total_swap_pages, free_before = get_nr_swap_pages();
  with_swap_node([&](ktest::kernel_args& args) {
    u64 mark = ktest::log_mark();
    KASSERT_EQ(sys_swapon(args("/swapdisk"), 0), 0);
    KEXPECT(strstr(ktest::log_since(mark), "Adding 4092k swap on /swapdisk.  Priority:-1 extents:1 across:4092k \n"));
    KEXPECT_EQ(total_swap_pages - total_before, 1023);
    KEXPECT_EQ(get_nr_swap_pages() - free_before, 1023);
    KEXPECT_STREQ(proc_swaps(),
                  "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
                  "/swapdisk                               partition\t4092\t0\t-1\n");
    // The same device twice.
    KEXPECT_EQ(sys_swapon(args("/swapdisk"), 0), -EBUSY);
    // Not enough memory to take the area's pages back: it stays active.
    int saved_mode = sysctl_overcommit_memory, saved_ratio = sysctl_overcommit_ratio;
    sysctl_overcommit_memory = 2;
    sysctl_overcommit_ratio = 0;
    KEXPECT_EQ(swapoff(args("/swapdisk")), -ENOMEM);
    sysctl_overcommit_memory = saved_mode;
    sysctl_overcommit_ratio = saved_ratio;
    KEXPECT_EQ(total_swap_pages - total_before, 1023);
    KEXPECT(strstr(proc_swaps(), "/swapdisk"));
    KEXPECT_EQ(swapoff(args("/swapdisk")), 0);
    KEXPECT_EQ(swapoff(args("/swapdisk")), -EINVAL);
  });
  KEXPECT_EQ(total_swap_pages, total_before);
  KEXPECT_STREQ(proc_swaps(), "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
  // The header the kernel read was the tool's, and the host's probes still
  // read the same identity after the kernel used the area.
  u8 hdr[4096];
  zs_ktest_swapdisk_bytes(0, hdr, sizeof hdr);
  KEXPECT(!memcmp(hdr + 1052, "zelvo-swap", 11));
  char out[512];
  KEXPECT_EQ(zs_ktest_swapdisk_tool("blkid -p -o value -s UUID", out, sizeof out), 0);
  KEXPECT(!strncmp(out, UUID, strlen(UUID)));
  KEXPECT_EQ(zs_ktest_swapdisk_tool("blkid -p -o value -s LABEL", out, sizeof out), 0);
  KEXPECT_STREQ(out, "zelvo-swap\n");
  KEXPECT_EQ(zs_ktest_swapdisk_tool("swaplabel", out, sizeof out), 0);
  KEXPECT(strstr(out, UUID) && strstr(out, "zelvo-swap"));
}

KTEST(swap_areas, a_program_uses_the_calls) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  ktest::program_run run(env, "swap_calls");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
}

void put_le32(u32 offset, u32 v) {
  u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
  zs_ktest_swapdisk_fill(offset, b, 4);
}

KTEST(swap_areas, header_checks) {
  struct header_case {
    const char* name;
    void (*damage)();
    int result;
    const char* message;
  };
  static const header_case cases[] = {
      {"no signature", [] { zs_ktest_swapdisk_fill(4086, reinterpret_cast<const u8*>("SWAPSPACE1"), 10); }, -EINVAL,
       "Unable to find swap-space signature\n"},
      {"version 2", [] { put_le32(1024, 2); }, -EINVAL, "Unable to handle swap header version 2\n"},
      {"other byte order", [] {
         put_le32(1024, 0x01000000);
         put_le32(1028, __builtin_bswap32(1023));
       },
       0, "Adding 4092k swap"},
      {"no usable page", [] { put_le32(1028, 0); }, -EINVAL, "Empty swap-file\n"},
      {"bad page 0", [] {
         put_le32(1032, 1);
         put_le32(1536, 0);
       },
       -EINVAL, nullptr},
      {"two bad pages", [] {
         put_le32(1032, 2);
         put_le32(1536, 5);
         put_le32(1540, 700);
       },
       0, "Adding 4084k swap"},
      {"too many bad pages", [] { put_le32(1032, 638); }, -EINVAL, nullptr},
      {"longer than the disk", [] { put_le32(1028, 2047); }, -EINVAL, "Swap area shorter than signature indicates\n"},
  };
  for (const header_case& c : cases) {
    ktest::swap_disk disk(DISK_BYTES, "");
    KASSERT(disk.ready);
    c.damage();
    with_swap_node([&](ktest::kernel_args& args) {
      u64 mark = ktest::log_mark();
      s32 r = sys_swapon(args("/swapdisk"), 0);
      if (r != c.result) ktest::fail(__FILE__, __LINE__, c.name);
      if (c.message && !strstr(ktest::log_since(mark), c.message)) ktest::fail(__FILE__, __LINE__, c.name);
      if (!r) KEXPECT_EQ(swapoff(args("/swapdisk")), 0);
    });
  }
}

KTEST(swap_areas, hostile_flags_and_no_capability) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_swap_node([&](ktest::kernel_args& args) {
    KEXPECT_EQ(sys_swapon(args("/swapdisk"), 0x20000), -EINVAL);
    KEXPECT_EQ(sys_swapon(args("/swapdisk"), 0xFFFFFFFF), -EINVAL);
    cred* c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    const cred* old = override_creds(c);
    KEXPECT_EQ(sys_swapon(args("/swapdisk"), 0), -EPERM);
    KEXPECT_EQ(swapoff(args("/swapdisk")), -EPERM);
    revert_creds(old);
    put_cred(c);
    KEXPECT_EQ(sys_swapon(args("/nothing"), 0), -ENOENT);
    KEXPECT_STREQ(proc_swaps(), "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
  });
}

// Areas of 16 pages on the partitions of RAM disks: 11 partitions each.
struct partition_areas {
  static constexpr int DISKS = 3, PARTS = 11, PAGES = 16;
  static inline const block_device_operations fops = {};
  blk_test::ram_disk* rd[DISKS];
  partition_areas() {
    ktest::block_devices_up();
    for (int d = 0; d < DISKS; d++) {
      rd[d] = new (kmalloc(sizeof(blk_test::ram_disk), GFP_KERNEL))
          blk_test::ram_disk((PARTS + 1) * PAGES * 8, d == 0 ? "pa" : d == 1 ? "pb" : "pc");
      rd[d]->disk->major = 8;
      rd[d]->disk->first_minor = 16 * d;
      rd[d]->disk->fops = &fops;
      for (int p = 1; p <= PARTS; p++) {
        u8* hdr = rd[d]->data + p * PAGES * PAGE_SIZE;
        memcpy(hdr + 4086, "SWAPSPACE2", 10);
        hdr[1024] = 1;
        hdr[1028] = PAGES - 1;
      }
      add_disk(rd[d]->disk);
      for (int p = 1; p <= PARTS; p++)
        KASSERT(!IS_ERR(add_partition(rd[d]->disk, p, u64(p) * PAGES * 8, PAGES * 8, 0, nullptr)));
    }
  }
  ~partition_areas() {
    for (blk_test::ram_disk* r : rd) {
      del_gendisk(r->disk);
      r->~ram_disk();
      kfree(r);
    }
  }
  // The node name of partition i, in a buffer system calls can take.
  char* path;
  u32 name(int i) {
    snprintf(path, 16, "/p%d", i);
    return ktest::kernel_args::addr(path);
  }
  // Makes the nodes /p0 ... of the partitions.
  void nodes(ktest::kernel_args& args) {
    path = args.buffer(16);
    for (int i = 0; i < DISKS * PARTS; i++) {
      dev_t devt = part_devt(rd[i / PARTS]->disk->part_tbl->part[i % PARTS + 1]);
      KASSERT_EQ(sys_mknod(name(i), S_IFBLK | 0600, new_encode_dev(devt)), 0);
    }
  }
};

s16 prio_of(int type) { return swap_info[type]->prio; }

KTEST(swap_areas, thirty_two_areas_and_dense_automatic_priorities) {
  partition_areas pa;
  KASSERT(ktest::run_in_thread(
      [&] {
        ktest::ramfs_mount m;
        ktest::rooted_at root(m.mnt);
        ktest::own_files files;
        ktest::kernel_args args;
        pa.nodes(args);
        for (int i = 0; i < MAX_SWAPFILES; i++) KEXPECT_EQ(sys_swapon(pa.name(i), 0), 0);
        KEXPECT_EQ(sys_swapon(pa.name(MAX_SWAPFILES), 0), -EPERM);
        // Areas 0, 1, 2 got -1, -2, -3; switching off the -2 one moves the
        // areas after it up by one.
        KEXPECT_EQ(prio_of(0), -1);
        KEXPECT_EQ(prio_of(1), -2);
        KEXPECT_EQ(prio_of(2), -3);
        KEXPECT_EQ(swapoff(pa.name(1)), 0);
        KEXPECT_EQ(prio_of(0), -1);
        KEXPECT_EQ(prio_of(2), -2);
        KEXPECT_EQ(prio_of(31), -31);
        // A preferred priority goes first; the freed number is reused.
        KEXPECT_EQ(sys_swapon(pa.name(1), SWAP_FLAG_PREFER | 5), 0);
        KEXPECT_EQ(swap_list.head, 1);
        KEXPECT_EQ(prio_of(1), 5);
        for (int i = 0; i < MAX_SWAPFILES; i++) KEXPECT_EQ(swapoff(pa.name(i)), 0);
        KEXPECT_EQ(least_priority, 0);
        KEXPECT_EQ(swap_list.head, -1);
      },
      20000000, ktest::tick_once));
}

// ---- Slots and counts ------------------------------------------------------------

// One active area on the swap disk for the body.
template <typename F> void with_active_area(ktest::swap_disk& disk, F body) {
  with_swap_node([&](ktest::kernel_args& args) {
    KASSERT_EQ(sys_swapon(args("/swapdisk"), 0), 0);
    body();
    KEXPECT_EQ(swapoff(args("/swapdisk")), 0);
  });
}

KTEST(swap_slots, counts_continue_past_62_and_come_back) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [] {
    swap_entry e = get_swap_page();
    KASSERT(e.val != 0);
    swap_info_struct* si = swap_info[swp_type(e)];
    u8* slot = &si->swap_map[swp_offset(e)];
    KEXPECT_EQ(*slot, SWAP_HAS_CACHE);
    KEXPECT_EQ(swapcache_prepare(e), -EEXIST);
    for (int i = 0; i < 100; i++) KEXPECT_EQ(swap_duplicate(e), 0);
    KEXPECT_EQ(*slot, 37 | COUNT_CONTINUED | SWAP_HAS_CACHE);
    KEXPECT_EQ(swap_count_of(e), 100);
    KEXPECT(si->flags & SWP_CONTINUED);
    for (int i = 0; i < 38; i++) swap_free(e);
    KEXPECT_EQ(*slot, SWAP_MAP_MAX | SWAP_HAS_CACHE);
    for (int i = 0; i < 62; i++) swap_free(e);
    KEXPECT_EQ(*slot, SWAP_HAS_CACHE);
    swapcache_free(e, nullptr);
    KEXPECT_EQ(*slot, 0);
    KEXPECT_EQ(swapcache_prepare(e), -ENOENT);
    KEXPECT_EQ(si->inuse_pages, 0u);
  });
}

KTEST(swap_slots, invalid_entries_are_reported_and_ignored) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [] {
    swap_entry e = get_swap_page();
    struct entry_case {
      swap_entry e;
      const char* message;
    } cases[] = {
        {{0}, ""},
        {swp_entry(40, 5), "swap_free: Bad swap file entry 50000005\n"},
        {swp_entry(swp_type(e), 5000), "swap_free: Bad swap offset entry "},
        {swp_entry(swp_type(e), swp_offset(e) + 1), "swap_free: Unused swap offset entry "},
    };
    for (const entry_case& c : cases) {
      u64 mark = ktest::log_mark();
      swap_free(c.e);
      if (*c.message) KEXPECT(strstr(ktest::log_since(mark), c.message));
      else KEXPECT_STREQ(ktest::log_since(mark), "");
    }
    swapcache_free(e, nullptr);
  });
}

KTEST(swap_slots, allocation_is_sequential_within_a_cluster) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [] {
    swap_entry first = get_swap_page();
    KEXPECT_EQ(swp_offset(first), 1u);
    swap_entry e[20];
    for (int i = 0; i < 20; i++) {
      e[i] = get_swap_page();
      KEXPECT_EQ(swp_offset(e[i]), 2u + i);
    }
    for (swap_entry x : e) swapcache_free(x, nullptr);
    swapcache_free(first, nullptr);
    KEXPECT_EQ(get_nr_swap_pages(), total_swap_pages);
  });
}

// A zone given up while swap was full is taken back by the first slot
// freed: its anonymous pages can go out again, and reclaim must look at
// them before the killer takes another victim. Freeing while slots remain
// leaves a given-up zone alone.
KTEST(swap_slots, a_slot_freed_in_a_full_area_takes_given_up_zones_back) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [] {
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    swap_entry e[1023];
    int n = 0;
    while (n < 1023 && (e[n] = get_swap_page()).val) ++n;
    KEXPECT_EQ(get_nr_swap_pages(), 0);
    KEXPECT(!get_swap_page().val);
    struct { bool full; int expect_given_up; } cases[] = {{true, 0}, {false, 1}};
    for (auto c : cases) {
      if (!c.full) KASSERT(get_nr_swap_pages() > 0);
      z->all_unreclaimable = 1;
      z->pages_scanned = 1000;
      swapcache_free(e[--n], nullptr);
      KEXPECT_EQ(z->all_unreclaimable, c.expect_given_up);
    }
    z->all_unreclaimable = 0;
    z->pages_scanned = 0;
    while (n) swapcache_free(e[--n], nullptr);
    KEXPECT_EQ(get_nr_swap_pages(), total_swap_pages);
  });
}

// ---- Swap cache and I/O ------------------------------------------------------------

void fill_page(page* pg, u32 seed) {
  u32* w = static_cast<u32*>(page_address(pg));
  for (u32 i = 0; i < PAGE_SIZE / 4; i++) w[i] = seed * 2654435761u + i;
}
bool page_holds(const u8* bytes, u32 seed) {
  for (u32 i = 0; i < PAGE_SIZE / 4; i++) {
    u32 v = bytes[4 * i] | u32(bytes[4 * i + 1]) << 8 | u32(bytes[4 * i + 2]) << 16 | u32(bytes[4 * i + 3]) << 24;
    if (v != seed * 2654435761u + i) return false;
  }
  return true;
}

// A locked, up-to-date anonymous-like page with the pattern of seed.
page* pattern_page(u32 seed) {
  page* pg = alloc_page(GFP_KERNEL);
  fill_page(pg, seed);
  set_page_flag(pg, PG_swapbacked);
  SetPageUptodate(pg);
  lock_page(pg);
  return pg;
}

KTEST(swap_cache, a_page_goes_to_the_disk_and_comes_back) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [&] {
    page* pg = pattern_page(7);
    KASSERT_EQ(add_to_swap(pg), 1);
    swap_entry e = page_swap_entry(pg);
    KEXPECT(PageSwapCache(pg) && PageDirty(pg));
    // A user of the slot besides the cache, as a page-table entry would be.
    KEXPECT_EQ(swap_duplicate(e), 0);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    clear_page_flag(pg, PG_dirty);
    KEXPECT_EQ(swap_writepage(pg, &wbc), 0);
    wait_on_page_writeback(pg);
    u8 on_disk[PAGE_SIZE];
    zs_ktest_swapdisk_bytes(swp_offset(e) * PAGE_SIZE, on_disk, PAGE_SIZE);
    KEXPECT(page_holds(on_disk, 7));
    // Dropped from memory, then read back through the cache.
    lock_page(pg);
    delete_from_swap_cache(pg);
    unlock_page(pg);
    put_page(pg);
    KEXPECT(lookup_swap_cache(e) == nullptr);
    page* back = read_swap_cache_async(e, GFP_KERNEL, nullptr, 0);
    KASSERT(back != nullptr);
    wait_on_page_locked(back);
    KEXPECT(PageUptodate(back));
    KEXPECT(page_holds(static_cast<u8*>(page_address(back)), 7));
    page* again = lookup_swap_cache(e);
    KEXPECT(again == back);
    if (again) put_page(again);
    lock_page(back);
    KEXPECT_EQ(reuse_swap_page(back), 1);  // the one user takes it over
    KEXPECT(!PageSwapCache(back));
    unlock_page(back);
    put_page(back);
    swap_free(e);
    KEXPECT_EQ(get_nr_swap_pages(), total_swap_pages);
  });
}

// A swap-cache page traded for a copy, as tmpfs does with one from a zone
// its file may not use: the cache and the caller hold the copy, the
// original is released, and the slot is the same.
KTEST(swap_cache, a_page_is_replaced_by_its_copy) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [&] {
    page* pg = pattern_page(11);
    KASSERT_EQ(add_to_swap(pg), 1);
    swap_entry e = page_swap_entry(pg);
    page* copy = pg;
    KEXPECT_EQ(shmem_replace_page(&copy, GFP_KERNEL), 0);
    KASSERT(copy != pg);
    KEXPECT(PageLocked(copy) && PageUptodate(copy) && PageSwapBacked(copy) && PageSwapCache(copy));
    KEXPECT_EQ(page_swap_entry(copy).val, e.val);
    KEXPECT(page_holds(static_cast<u8*>(page_address(copy)), 11));
    page* found = lookup_swap_cache(e);
    KEXPECT(found == copy);
    if (found) put_page(found);
    delete_from_swap_cache(copy);
    unlock_page(copy);
    put_page(copy);
    KEXPECT_EQ(get_nr_swap_pages(), total_swap_pages);
  });
}

// A tmpfs instance as the root, with kernel buffers allowed as system-call
// arguments.
struct tmpfs_root {
  ktest::rooted_at root;
  ktest::own_files files;
  ktest::kernel_args args;
  explicit tmpfs_root(vfsmount* mnt) : root(mnt) {}
};

// A long link's target lives in page 0 of the link, which memory pressure
// may send to swap like any tmpfs page: the link still resolves and reads
// back whole once the page left memory.
KTEST(swap_cache, a_long_tmpfs_symbolic_link_resolves_after_its_page_went_to_swap) {
  ktest::swap_disk disk(4u << 20, "");
  KASSERT(disk.ready);
  bool ran = ktest::run_in_thread(
      [] {
        if (!shm_mnt) shmem_init();
        vfsmount* mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
        KASSERT(!IS_ERR(mnt));
        tmpfs_root e(mnt);
        KASSERT_EQ(sys_mknod(e.args("/swapdisk"), S_IFBLK | 0600, new_encode_dev(ktest::swap_disk::devt())), 0);
        KASSERT_EQ(sys_swapon(e.args("/swapdisk"), 0), 0);
        KASSERT(sys_open(e.args("f"), O_CREAT | O_RDWR, 0644) >= 0);
        char target[302];
        for (u32 i = 0; i < 300; i += 2) memcpy(target + i, "./", 2);
        memcpy(target + 300, "f", 2);
        KASSERT_EQ(sys_symlink(e.args(target), e.args("link")), 0);
        path p;
        KASSERT_EQ(kern_path("/link", 0, &p), 0);
        address_space* mapping = p.dentry->d_inode->i_mapping;
        page* pg = find_lock_page(mapping, 0);
        KASSERT(pg);
        KASSERT(clear_page_dirty_for_io(pg));
        writeback_control wbc = {};
        wbc.for_reclaim = 1;
        KEXPECT_EQ(mapping->a_ops->writepage(pg, &wbc), 0);
        wait_on_page_writeback(pg);
        lock_page(pg);
        KASSERT(PageSwapCache(pg));
        delete_from_swap_cache(pg);
        unlock_page(pg);
        put_page(pg);
        KEXPECT_EQ(mapping->nrpages, 0u);
        char* buf = e.args.buffer(512);
        KEXPECT_EQ(sys_readlink(e.args("link"), ktest::kernel_args::addr(buf), 512), 301);
        KEXPECT_EQ(memcmp(buf, target, 301), 0);
        s32 via_link = sys_open(e.args("link"), O_RDONLY, 0);
        KEXPECT(via_link >= 0);
        path_put(&p);
        task_struct* t = get_current();
        mm_struct* saved = t->mm;
        if (!saved) t->mm = &init_mm;
        KEXPECT_EQ(sys_swapoff(e.args("/swapdisk")), 0);
        t->mm = saved;
        mntput(mnt);
      },
      5000000, ktest::tick_once);
  KEXPECT(ran);
}

KTEST(swap_cache, a_failed_write_keeps_the_page_dirty_and_a_failed_read_marks_it) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [&] {
    page* pg = pattern_page(9);
    KASSERT_EQ(add_to_swap(pg), 1);
    swap_entry e = page_swap_entry(pg);
    KEXPECT_EQ(swap_duplicate(e), 0);
    disk.fail_writes = -EIO;
    u64 mark = ktest::log_mark();
    clear_page_flag(pg, PG_dirty);
    KEXPECT_EQ(swap_writepage(pg, nullptr), 0);
    wait_on_page_writeback(pg);
    char expect[64];
    snprintf(expect, sizeof expect, "Write-error on swap-device (8:240:%u)\n", swp_offset(e) * 8);
    if (!KEXPECT(strstr(ktest::log_since(mark), expect))) KEXPECT_STREQ(ktest::log_since(mark), expect);
    KEXPECT(PageDirty(pg) && PageError(pg));
    KEXPECT(page_holds(static_cast<u8*>(page_address(pg)), 9));
    disk.fail_writes = 0;
    lock_page(pg);
    delete_from_swap_cache(pg);
    unlock_page(pg);
    put_page(pg);
    disk.fail_reads = -EIO;
    page* back = read_swap_cache_async(e, GFP_KERNEL, nullptr, 0);
    KASSERT(back != nullptr);
    wait_on_page_locked(back);
    KEXPECT(!PageUptodate(back) && PageError(back));
    disk.fail_reads = 0;
    lock_page(back);
    delete_from_swap_cache(back);
    unlock_page(back);
    put_page(back);
    swap_free(e);
  });
}

KTEST(swap_cache, readahead_reads_the_aligned_cluster) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  with_active_area(disk, [&] {
    // Slots 1-20 in use by one user each, none cached.
    swap_entry e[20];
    for (int i = 0; i < 20; i++) {
      e[i] = get_swap_page();
      swap_duplicate(e[i]);
      swapcache_free(e[i], nullptr);
    }
    int saved = page_cluster;
    struct ra_case {
      int cluster;
      u32 offset, first, last;
    } cases[] = {{3, 13, 8, 15}, {3, 3, 1, 7}, {0, 13, 13, 13}};
    for (const ra_case& c : cases) {
      page_cluster = c.cluster;
      u32 reads = disk.reads;
      page* pg = swapin_readahead(swp_entry(swp_type(e[0]), c.offset), GFP_KERNEL, nullptr, 0);
      KASSERT(pg != nullptr);
      wait_on_page_locked(pg);
      put_page(pg);
      KEXPECT(disk.reads > reads);
      for (u32 o = 1; o <= 20; o++) {
        swap_entry x = swp_entry(swp_type(e[0]), o);
        page* cached = find_get_page(swap_address_space(x), x.val);
        KEXPECT_EQ(cached != nullptr, o >= c.first && o <= c.last);
        if (!cached) continue;
        wait_on_page_locked(cached);
        lock_page(cached);
        delete_from_swap_cache(cached);
        unlock_page(cached);
        put_page(cached);
      }
    }
    page_cluster = saved;
    for (swap_entry x : e) swap_free(x);
  });
}

// A swap file whose file system does its own swap I/O: swapon hands it to
// the file system (whose refusal is swapon's), pages are written by the
// file's direct I/O at slot * 4096 and read back by its readpage, a failed
// write keeps the page dirty and intact, and swapoff gives it back.
KTEST(swap_cache, a_file_system_does_its_own_swap_io) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::swap_file_fs fs(disk);
  bool ran = ktest::run_in_thread([&] {
    ktest::mount_ns t;
    ktest::own_files files;
    ktest::kernel_args args;
    KASSERT_EQ(t.mkdir("/m"), 0);
    KASSERT_EQ(t.mount("none", "/m", "zt_swapfs", 0), 0);
    fs.activate_error = -ENOSPC;
    KEXPECT_EQ(sys_swapon(args("/m/swapfile"), 0), -ENOSPC);
    KEXPECT_EQ(fs.deactivations, 0);
    KEXPECT_STREQ(proc_swaps(), "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
    fs.activate_error = 0;
    u64 mark = ktest::log_mark();
    KASSERT_EQ(sys_swapon(args("/m/swapfile"), 0), 0);
    KEXPECT(strstr(ktest::log_since(mark), "Adding 4092k swap on /m/swapfile.  Priority:-1 extents:1 across:4092k \n"));
    KEXPECT_EQ(fs.activations, 1);
    KEXPECT_STREQ(proc_swaps(),
                  "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
                  "/m/swapfile                             file\t\t4092\t0\t-1\n");
    KEXPECT_EQ(sys_swapon(args("/m/swapfile"), 0), -EBUSY);

    page* pg = pattern_page(5);
    KASSERT_EQ(add_to_swap(pg), 1);
    swap_entry e = page_swap_entry(pg);
    KEXPECT_EQ(swap_duplicate(e), 0);
    // Refused by the file system: logged with the byte offset, kept dirty.
    fs.fail_writes = true;
    mark = ktest::log_mark();
    clear_page_flag(pg, PG_dirty);
    KEXPECT_EQ(swap_writepage(pg, nullptr), -EIO);
    char expect[64];
    snprintf(expect, sizeof expect, "Write error on dio swapfile (%u)\n", swp_offset(e) * PAGE_SIZE);
    KEXPECT(strstr(ktest::log_since(mark), expect));
    KEXPECT(PageDirty(pg) && !PageWriteback(pg));
    KEXPECT(page_holds(static_cast<u8*>(page_address(pg)), 5));
    // Refused again when reclaim writes it: the page is kept, dirty, and
    // the error waits on the area's space.
    {
      list_head pages;
      INIT_LIST_HEAD(&pages);
      list_add(&pg->lru, &pages);
      scan_control sc{};
      sc.gfp_mask = GFP_KERNEL;
      sc.nr_to_reclaim = 32;
      sc.may_unmap = sc.may_writepage = sc.may_swap = 1;
      sc.priority = DEF_PRIORITY;
      unsigned long dirty = 0, writeback = 0;
      KEXPECT_EQ(shrink_page_list(&pages, page_zone(pg), &sc, TTU_UNMAP, &dirty, &writeback, false), 0ul);
      KEXPECT(!list_empty(&pages));
      list_del(&pg->lru);
      KEXPECT(PageDirty(pg) && PageSwapCache(pg));
      address_space* space = swap_address_space(e);
      KEXPECT(space->flags & (1u << AS_EIO));
      space->flags &= ~(1u << AS_EIO);
    }
    // Written when the file system takes it: over when the call returns.
    fs.fail_writes = false;
    u32 writes = fs.dio_writes;
    lock_page(pg);
    clear_page_flag(pg, PG_dirty);
    KEXPECT_EQ(swap_writepage(pg, nullptr), 0);
    KEXPECT_EQ(fs.dio_writes, writes + 1);
    KEXPECT(!PageDirty(pg) && !PageWriteback(pg));
    u8 on_disk[PAGE_SIZE];
    zs_ktest_swapdisk_bytes(swp_offset(e) * PAGE_SIZE, on_disk, PAGE_SIZE);
    KEXPECT(page_holds(on_disk, 5));
    lock_page(pg);
    delete_from_swap_cache(pg);
    unlock_page(pg);
    put_page(pg);
    u32 reads = fs.reads;
    page* back = read_swap_cache_async(e, GFP_KERNEL, nullptr, 0);
    KASSERT(back != nullptr);
    wait_on_page_locked(back);
    KEXPECT_EQ(fs.reads, reads + 1);
    KEXPECT(PageUptodate(back) && page_holds(static_cast<u8*>(page_address(back)), 5));
    lock_page(back);
    delete_from_swap_cache(back);
    unlock_page(back);
    put_page(back);
    swap_free(e);

    KEXPECT_EQ(swapoff(args("/m/swapfile")), 0);
    KEXPECT_EQ(fs.deactivations, 1);
    task_work_run();  // the area's closed file, released as a return to user space would
    KEXPECT_EQ(t.umount("/m"), 0);
  }, 5000000, ktest::tick_once);
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo
