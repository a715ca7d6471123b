// Kernel-world half of the swap rows of the memory benchmark: the swap test
// disk, formatted by the host's tool, is switched on with read-ahead off
// (page_cluster 0), and one private anonymous page of an address space of
// its own goes out to the disk the way reclaim sends it and comes back by a
// fault. Set-up sleeps, so it runs in a kernel thread; the rounds do not:
// the disk serves each request as it is submitted.
#include <zelvo/err.h>
#include <zelvo/mm_inline.h>
#include <zelvo/mman.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rmap.h>
#include <zelvo/stat.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>

#include "bench_ktest_report.h"
#include "fs/ktest_vfs.h"
#include "mm/ktest_mmap.h"
#include "mm/ktest_swap_disk.h"
#include "mm/vmscan_internal.h"
#include "mm_kernel.h"

namespace zelvo {

const char bench_report_name[] = "memory benchmark";

namespace {

constexpr u32 SWAP_DISK_BYTES = 4u << 20;
constexpr u32 BENCH_SWAP_ADDR = 0x00800000;

alignas(ktest::swap_disk) unsigned char disk_store[sizeof(ktest::swap_disk)];
alignas(ktest::mm_fixture) unsigned char fixture_store[sizeof(ktest::mm_fixture)];
ktest::mm_fixture* fixture;

long swap_on() {
  long err = -EINTR;
  ktest::run_in_thread(
      [&] {
        ktest::ramfs_mount m;
        ktest::rooted_at root(m.mnt);
        ktest::own_files files;
        ktest::kernel_args args;
        err = sys_mknod(args("/swapdisk"), S_IFBLK | 0600, new_encode_dev(ktest::swap_disk::devt()));
        if (!err) err = sys_swapon(args("/swapdisk"), 0);
      },
      1000000, ktest::tick_once);
  return err;
}

// Sends the page mapped at addr out as reclaim would (swap slot, unmap,
// write, removal from the swap cache). False if it stayed in memory.
bool page_out(u32 addr) {
  vm_area_struct* vma = find_vma(fixture->mm, addr);
  u32 mask;
  lru_add_drain();
  page* pg = follow_page_mask(vma, addr, FOLL_GET, &mask);
  if (IS_ERR_OR_NULL(pg)) return false;
  int busy = isolate_lru_page(pg);
  put_page(pg);
  if (busy) return false;
  list_head pages;
  INIT_LIST_HEAD(&pages);
  list_add(&pg->lru, &pages);
  scan_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  sc.may_writepage = 1;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  sc.nr_to_reclaim = 1;
  sc.priority = DEF_PRIORITY;
  unsigned long dirty = 0, writeback = 0;
  // Unused since the last look, as reclaim finds a page it takes.
  u32 vm_flags;
  page_referenced(pg, 0, &vm_flags);
  if (shrink_page_list(&pages, page_zone(pg), &sc, TTU_UNMAP, &dirty, &writeback, false)) return true;
  list_del(&pg->lru);
  putback_lru_page(pg);
  return false;
}

}  // namespace

}  // namespace zelvo

using namespace zelvo;

extern "C" long bench_swap_setup(void) {
  ktest::swap_disk* disk = new (disk_store) ktest::swap_disk(SWAP_DISK_BYTES, "");
  if (!disk->ready) return -ENODEV;
  long err = swap_on();
  if (err) return err;
  page_cluster = 0;
  fixture = new (fixture_store) ktest::mm_fixture();
  if (fixture->map(BENCH_SWAP_ADDR, PAGE_SIZE) != BENCH_SWAP_ADDR) return -ENOMEM;
  mm_populate(BENCH_SWAP_ADDR, PAGE_SIZE);
  // One round, checked: the page really goes to the disk and comes back.
  u32 ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  u32 out = ev[PSWPOUT], in = ev[PSWPIN];
  if (!page_out(BENCH_SWAP_ADDR)) return -EBUSY;
  mm_populate(BENCH_SWAP_ADDR, PAGE_SIZE);
  all_vm_events(ev);
  if (ev[PSWPOUT] != out + 1 || ev[PSWPIN] != in + 1) return -EIO;
  return 0;
}

extern "C" int bench_swap_out(void) { return page_out(BENCH_SWAP_ADDR) ? 0 : -EBUSY; }

extern "C" void bench_swap_in(void) { mm_populate(BENCH_SWAP_ADDR, PAGE_SIZE); }

extern "C" void bench_swap_quiesce(void) { ktest::run_in_thread([] { rcu_barrier(); }, 1000000, ktest::tick_once); }
