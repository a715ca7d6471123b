// Kernel-world half of the block benchmark: a 64 MiB file on tmpfs bound
// to loop0, and a device node for loop0 on the same tmpfs through which
// the rounds write and read the device as a program would. Every step
// sleeps, so each runs in a kernel thread while the benchmark, as the idle
// task, drives the scheduler.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mman.h>
#include <zelvo/pagemap.h>
#include <zelvo/mount.h>
#include <zelvo/open_calls.h>
#include <zelvo/rcupdate.h>
#include <zelvo/read_write.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

#include "block/ktest_blk.h"
#include "mm/ktest_memory.h"
#include "mm/ktest_mmap.h"
#include "bench_ktest_report.h"
#include "block_kernel.h"

namespace zelvo {

const char bench_report_name[] = "block benchmark";

namespace {

// Room for the backing file, the device's page cache and the rest.
constexpr u32 BENCH_RAM = 224u << 20;
constexpr u32 LOOP_SET_FD = 0x4C00;
constexpr u32 LOOP0 = 0x700;  // major 7, minor 0, as mknod takes it
constexpr u32 DIRECT_BUFFER = 0x10000000;

vfsmount* tmpfs;
long setup_err;
u8* chunk;

// Chunk index's data: words that differ by chunk and place. buf is
// word-aligned.
void fill(u8* buf, u32 index) {
  auto* words = reinterpret_cast<u32*>(buf);
  for (u32 i = 0; i < BENCH_BLOCK_CHUNK / 4; i++) words[i] = index * 2654435761u + i;
}

// Runs step() in a kernel thread rooted at the tmpfs instance, with a
// descriptor table of its own (files it puts close when the step ends).
template <typename Step> long in_thread(Step step) {
  long result = -EINTR;
  bool done = ktest::run_in_thread(
      [&] {
        ktest::rooted_at root(tmpfs);
        ktest::own_files files;
        result = step();
      },
      1000000, ktest::tick_once);
  if (ktest::bench_step_failed) {
    ktest::bench_step_failed = false;
    if (result >= 0) result = -EIO;
  }
  return done ? result : -ETIMEDOUT;
}

long write_all(file* f) {
  s64 pos = 0;
  for (u32 i = 0; i < BENCH_BLOCK_BYTES / BENCH_BLOCK_CHUNK; i++) {
    fill(chunk, i);
    if (__kernel_write(f, reinterpret_cast<const char*>(chunk), BENCH_BLOCK_CHUNK, &pos) != BENCH_BLOCK_CHUNK)
      return -EIO;
  }
  return vfs_fsync(f, 0);
}

long setup() {
  file* back = filp_open("/backing", O_RDWR | O_CREAT | O_LARGEFILE, 0600);
  if (IS_ERR(back)) return PTR_ERR(back);
  long err = write_all(back);
  if (err) {
    fput(back);
    return err;
  }
  int fd = get_unused_fd();
  fd_install(static_cast<u32>(fd), back);
  ktest::kernel_args args;
  err = sys_mknod(args("/loop0"), S_IFBLK | 0600, LOOP0);
  if (err) return err;
  file* dev = filp_open("/loop0", O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(dev)) return PTR_ERR(dev);
  err = dev->f_op->unlocked_ioctl(dev, LOOP_SET_FD, static_cast<u32>(fd));
  fput(dev);
  return err;
}

long write_device() {
  file* f = filp_open("/loop0", O_WRONLY | O_LARGEFILE, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  long err = write_all(f);
  fput(f);
  return err;
}

// Reads the device whole in chunks into buf (a user address); every 64th
// chunk is compared with what the write rounds wrote, through check (the
// chunk's bytes, or null when they cannot be had).
template <typename Check> long read_device(u32 flags, u32 buf, Check check) {
  file* f = filp_open("/loop0", O_RDONLY | O_LARGEFILE | flags, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  // No page of the device stays cached from the round before.
  block_device* bdev = I_BDEV(f->f_mapping->host);
  sync_blockdev(bdev);
  invalidate_bdev(bdev);
  truncate_inode_pages(f->f_mapping, 0);
  s64 pos = 0;
  long total = 0;
  alignas(4) static u8 expected[BENCH_BLOCK_CHUNK];
  for (u32 i = 0; i < BENCH_BLOCK_BYTES / BENCH_BLOCK_CHUNK; i++) {
    ssize_t n = vfs_read(f, buf, BENCH_BLOCK_CHUNK, &pos);
    if (n != BENCH_BLOCK_CHUNK) {
      total = n < 0 ? n : -EIO;
      break;
    }
    if (i % 64 == 0) {
      fill(expected, i);
      const u8* got = check();
      if (!got || memcmp(got, expected, BENCH_BLOCK_CHUNK) != 0) {
        total = -EIO;
        break;
      }
    }
    total += n;
  }
  fput(f);
  return total;
}

long buffered_read() {
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  long n = read_device(0, __user_copy_kaddr(chunk), [] { return static_cast<const u8*>(chunk); });
  set_fs(saved);
  return n;
}

// O_DIRECT pins the reader's pages: the buffer is anonymous memory of an
// address space of the thread's own, compared through its pages.
long direct_read() {
  ktest::mm_fixture mm;
  u32 buf = mm.map(DIRECT_BUFFER, BENCH_BLOCK_CHUNK);
  if (buf != DIRECT_BUFFER) return -ENOMEM;
  return read_device(O_DIRECT, buf, [buf]() -> const u8* {
    constexpr int PAGES = BENCH_BLOCK_CHUNK / PAGE_SIZE;
    page* pages[PAGES];
    if (get_user_pages_fast(buf, PAGES, 0, pages) != PAGES) return nullptr;
    for (int i = 0; i < PAGES; ++i) {
      memcpy(chunk + i * PAGE_SIZE, page_address(pages[i]), PAGE_SIZE);
      put_page(pages[i]);
    }
    return chunk;
  });
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory(BENCH_RAM);
  rcu_init();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  page_writeback_init();
  // Nothing writes dirty pages back in the background: the limits are
  // raised above the device, whose fsync writes it out.
  vm_dirty_bytes = 3 * BENCH_BLOCK_BYTES;
  dirty_background_bytes = 2 * BENCH_BLOCK_BYTES;
  ktest::loop_devices_up();
  if (!system_wq) ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once);
  if (!shm_mnt) shmem_init();
  tmpfs = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
  chunk = static_cast<u8*>(kmalloc(BENCH_BLOCK_CHUNK, GFP_KERNEL));
  setup_err = IS_ERR(tmpfs) ? PTR_ERR(tmpfs) : in_thread(setup);
  if (setup_err) printk(KERN_ERR "block benchmark: no loop device (%ld)\n", setup_err);
  bench_block_host_main();
}

}  // namespace

}  // namespace zelvo

extern "C" void bench_block_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_block_setup_error(void) { return zelvo::setup_err; }

extern "C" long bench_block_write(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::write_device);
}

extern "C" long bench_block_read(int direct) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(direct ? zelvo::direct_read : zelvo::buffered_read);
}
