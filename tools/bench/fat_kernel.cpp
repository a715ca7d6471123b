// Kernel-world half of the FAT benchmark: a 64 MiB file on tmpfs bound to
// loop0, formatted as FAT32 with 4 KiB clusters and mounted as vfat; the
// rounds write, read, create and remove files on it as a program would.
// Every step sleeps, so each runs in a kernel thread while the benchmark,
// as the idle task, drives the scheduler.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/read_write.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

#include "block/ktest_blk.h"
#include "fs/fat/fat.h"
#include "mm/ktest_memory.h"
#include "fat_kernel.h"

namespace zelvo {

// The test helpers report failed checks through these; here a failure is
// printed and fails the step it is in.
namespace ktest {
bool bench_step_failed;

void fail(const char* file, int line, const char* what) {
  printk(KERN_ERR "FAT benchmark: %s:%d: %s\n", file, line, what);
  bench_step_failed = true;
}
void fail_numbers(const char* file, int line, const char* a_text, const char* b_text, u64 a, u64 b, bool) {
  printk(KERN_ERR "FAT benchmark: %s:%d: %s == %s: %llu, %llu\n", file, line, a_text, b_text,
         static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  bench_step_failed = true;
}
void fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a, const char* b) {
  printk(KERN_ERR "FAT benchmark: %s:%d: %s == %s: \"%s\", \"%s\"\n", file, line, a_text, b_text, a, b);
  bench_step_failed = true;
}
bool strings_equal(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}
// A kernel thread that outlives its caller's wait leaves nothing sound to
// measure: the benchmark stops there.
void stop_run(const char* file, int line, const char* what) {
  printk(KERN_ERR "fat benchmark: %s:%d: %s\n", file, line, what);
  __builtin_trap();
}
}  // namespace ktest

namespace {

constexpr u32 BENCH_RAM = 224u << 20;
constexpr u32 VOLUME_BYTES = 64u << 20;
constexpr u32 LOOP_SET_FD = 0x4C00;
constexpr u32 LOOP0 = 0x700;  // major 7, minor 0, as mknod takes it

vfsmount* tmpfs;
vfsmount* volume;
long setup_err;
u8* chunk;

void fill(u8* buf, u32 index) {
  auto* words = reinterpret_cast<u32*>(buf);
  for (u32 i = 0; i < BENCH_FAT_CHUNK / 4; i++) words[i] = index * 2654435761u + i;
}

template <typename Step> long in_thread(vfsmount* at, Step step) {
  long result = -EINTR;
  bool done = ktest::run_in_thread(
      [&] {
        ktest::rooted_at root(at);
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

void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// Zeroes the whole backing file, so that the RAM disk is all there from
// the start, as a disk is: no round pays for the first use of a page of
// it (the host side's file is in its page cache too).
long zero_fill(file* back) {
  memset(chunk, 0, BENCH_FAT_CHUNK);
  s64 pos = 0;
  while (pos < VOLUME_BYTES)
    if (__kernel_write(back, reinterpret_cast<const char*>(chunk), BENCH_FAT_CHUNK, &pos) != BENCH_FAT_CHUNK)
      return -EIO;
  return 0;
}

// Writes the boot sector, FSINFO and both FATs of an empty FAT32 volume
// (512-byte sectors, 8 per cluster, the root in cluster 2) into the
// zero-filled backing file.
long format(file* back) {
  constexpr u32 sectors = VOLUME_BYTES / 512, reserved = 32, spc = 8;
  u32 fat_length = ((sectors - reserved) / spc + 2) * 4 / 512 + 1;
  if (long err = zero_fill(back)) return err;
  u8* s = chunk;
  memset(s, 0, 512);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  memcpy(s + 3, "ZELVO   ", 8);
  put16(s + BS_SECTOR_SIZE, 512);
  s[BS_SEC_PER_CLUS] = spc;
  put16(s + BS_RESERVED, reserved);
  s[BS_FATS] = 2;
  s[BS_MEDIA] = 0xF8;
  fat_put_le32(s + BS_TOTAL_SECT, sectors);
  fat_put_le32(s + BS_FAT32_LENGTH, fat_length);
  fat_put_le32(s + BS_ROOT_CLUSTER, 2);
  put16(s + BS_INFO_SECTOR, 1);
  s[510] = 0x55;
  s[511] = 0xAA;
  // FSINFO.
  u8* fi = s + 512;
  memset(fi, 0, 512);
  fat_put_le32(fi + FSINFO_SIG1_OFF, FAT_FSINFO_SIG1);
  fat_put_le32(fi + FSINFO_SIG2_OFF, FAT_FSINFO_SIG2);
  fat_put_le32(fi + FSINFO_FREE_OFF, 0xFFFFFFFF);
  fat_put_le32(fi + FSINFO_NEXT_OFF, 2);
  fi[510] = 0x55;
  fi[511] = 0xAA;
  s64 pos = 0;
  if (__kernel_write(back, reinterpret_cast<const char*>(s), 1024, &pos) != 1024) return -EIO;
  // Entries 0 and 1 are reserved; 2 is the root's one cluster.
  u8 fat[12];
  fat_put_le32(fat, 0x0FFFFFF8);
  fat_put_le32(fat + 4, 0x0FFFFFFF);
  fat_put_le32(fat + 8, 0x0FFFFFFF);
  memcpy(s, fat, sizeof fat);
  for (u32 copy = 0; copy < 2; copy++) {
    pos = static_cast<s64>(reserved + copy * fat_length) * 512;
    if (__kernel_write(back, reinterpret_cast<const char*>(s), sizeof fat, &pos) != sizeof fat) return -EIO;
  }
  return vfs_fsync(back, 0);
}

long setup() {
  file* back = filp_open("/backing", O_RDWR | O_CREAT | O_LARGEFILE, 0600);
  if (IS_ERR(back)) return PTR_ERR(back);
  long err = format(back);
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
  if (err) return err;
  fs_type* t = get_fs_type("vfat");
  static char options[] = "tz=UTC";
  volume = vfs_kern_mount(t, 0, "/loop0", options);
  put_filesystem(t);
  return IS_ERR(volume) ? PTR_ERR(volume) : 0;
}

long write_file() {
  file* f = filp_open("/sequential.bin", O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  if (IS_ERR(f)) return PTR_ERR(f);
  s64 pos = 0;
  long err = 0;
  for (u32 i = 0; i < BENCH_FAT_BYTES / BENCH_FAT_CHUNK && !err; i++) {
    fill(chunk, i);
    if (__kernel_write(f, reinterpret_cast<const char*>(chunk), BENCH_FAT_CHUNK, &pos) != BENCH_FAT_CHUNK) err = -EIO;
  }
  if (!err) err = vfs_fsync(f, 0);
  fput(f);
  return err;
}

// No page of the file or the device stays cached from the round before.
long drop_cache() {
  file* f = filp_open("/sequential.bin", O_RDONLY | O_LARGEFILE, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  invalidate_mapping_pages(f->f_mapping, 0, ~0u);
  block_device* bdev = f->f_mapping->host->i_sb->s_bdev;
  long err = sync_blockdev(bdev);
  invalidate_bdev(bdev);
  fput(f);
  return err;
}

long read_file() {
  file* f = filp_open("/sequential.bin", O_RDONLY | O_LARGEFILE, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  long total = 0;
  alignas(4) static u8 expected[BENCH_FAT_CHUNK];
  for (u32 i = 0; i < BENCH_FAT_BYTES / BENCH_FAT_CHUNK; i++) {
    int n = kernel_read(f, static_cast<s64>(i) * BENCH_FAT_CHUNK, reinterpret_cast<char*>(chunk), BENCH_FAT_CHUNK);
    if (n != static_cast<int>(BENCH_FAT_CHUNK)) {
      total = n < 0 ? n : -EIO;
      break;
    }
    if (i % 64 == 0) {
      fill(expected, i);
      if (memcmp(chunk, expected, BENCH_FAT_CHUNK)) {
        total = -EIO;
        break;
      }
    }
    total += n;
  }
  fput(f);
  return total;
}

long small_files() {
  ktest::kernel_args args;
  long err = sys_mkdir(args("/small"), 0755);
  if (err) return err;
  memset(chunk, 'x', BENCH_FAT_SMALL);
  char name[64];
  // The step runs without sleeping, so no round ticks the clock: the
  // jiffies follow the host's milliseconds (HZ is 1000), as the board's
  // timer would move them. The hashed short-name tails come from the tick
  // count; a clock standing still makes each alias search longer than the
  // last.
  u64 start_ms = bench_fat_host_ms(), start_jiffies = jiffies_64;
  for (u32 i = 0; i < BENCH_FAT_FILES && !err; i++) {
    jiffies_64 = start_jiffies + (bench_fat_host_ms() - start_ms) * HZ / 1000;
    snprintf(name, sizeof name, "/small/a small file %u.txt", i);
    file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    if (__kernel_write(f, reinterpret_cast<const char*>(chunk), BENCH_FAT_SMALL, &pos) != BENCH_FAT_SMALL) err = -EIO;
    fput(f);
  }
  for (u32 i = 0; i < BENCH_FAT_FILES && !err; i++) {
    snprintf(name, sizeof name, "/small/a small file %u.txt", i);
    ktest::kernel_args a;
    err = sys_unlink(a(name));
  }
  if (!err) err = sys_rmdir(args("/small"));
  return err;
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory(BENCH_RAM);
  rcu_init();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  page_writeback_init();
  // Nothing writes dirty pages back in the background: fsync does.
  vm_dirty_bytes = 3 * VOLUME_BYTES;
  dirty_background_bytes = 2 * VOLUME_BYTES;
  ktest::loop_devices_up();
  if (!system_wq) ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once);
  if (!shm_mnt) shmem_init();
  init_vfat_fs();
  tmpfs = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
  chunk = static_cast<u8*>(kmalloc(BENCH_FAT_CHUNK, GFP_KERNEL));
  setup_err = IS_ERR(tmpfs) ? PTR_ERR(tmpfs) : in_thread(tmpfs, setup);
  if (setup_err) printk(KERN_ERR "FAT benchmark: no volume (%ld)\n", setup_err);
  bench_fat_host_main();
}

}  // namespace

}  // namespace zelvo

extern "C" void bench_fat_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_fat_setup_error(void) { return zelvo::setup_err; }

extern "C" long bench_fat_write(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::volume, zelvo::write_file);
}

extern "C" long bench_fat_drop_cache(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::volume, zelvo::drop_cache);
}

extern "C" long bench_fat_read(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::volume, zelvo::read_file);
}

extern "C" long bench_fat_small_files(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::volume, zelvo::small_files);
}
