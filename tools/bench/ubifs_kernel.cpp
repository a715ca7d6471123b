// Kernel-world half of the UBIFS benchmark: a UBI device over a simulated
// NAND big enough for the benchmark's file and one volume on it, formatted
// afresh by a read-write mount before each write round. Every file-system
// call sleeps, so each step runs in a kernel thread while the benchmark,
// as the idle task, drives the scheduler.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/rcupdate.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

#include "fs/ubifs/ktest_ubifs_volume.h"
#include "mm/ktest_memory.h"
#include "ubifs_kernel.h"

namespace zelvo {

// The volume helpers check their set-up with the test framework's
// expectations; here a failed one is printed and fails the step it is in.
namespace ktest {
bool bench_step_failed;

void fail(const char* file, int line, const char* what) {
  printk(KERN_ERR "ubifs benchmark: %s:%d: %s\n", file, line, what);
  bench_step_failed = true;
}
void fail_numbers(const char* file, int line, const char* a_text, const char* b_text, u64 a, u64 b, bool) {
  printk(KERN_ERR "ubifs benchmark: %s:%d: %s == %s: %llu, %llu\n", file, line, a_text, b_text,
         static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  bench_step_failed = true;
}
void fail_strings(const char* file, int line, const char* a_text, const char* b_text, const char* a, const char* b) {
  printk(KERN_ERR "ubifs benchmark: %s:%d: %s == %s: \"%s\", \"%s\"\n", file, line, a_text, b_text, a, b);
  bench_step_failed = true;
}
bool strings_equal(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}
// A kernel thread that outlives its caller's wait leaves nothing sound to
// measure: the benchmark stops there.
void stop_run(const char* file, int line, const char* what) {
  printk(KERN_ERR "ubifs benchmark: %s:%d: %s\n", file, line, what);
  __builtin_trap();
}
}  // namespace ktest

namespace {

// 24 MiB of flash: the 16 MiB file uncompressed, with room for the index,
// the journal and UBI's own blocks.
constexpr u32 BLOCKS = 192;
constexpr char PATH[] = "/bench";

// Kept for the whole run: no destructor may run after the board ends.
ktest::nand_sim* nand;
ktest::ubi_attached* ubi;
vfsmount* mounted;
long setup_err;  // from attaching UBI and making the volume: every step fails with it
char volume_name[32];
u8* chunk;
u8* expected;

void unmount_volume() {
  if (mounted) mntput(mounted);
  mounted = nullptr;
}

int mount_volume(const char* options) {
  fs_type* t = get_fs_type("ubifs");
  if (!t) return -ENODEV;
  static char data[32];
  char* d = nullptr;
  if (options) {
    strlcpy(data, options, sizeof(data));
    d = data;
  }
  vfsmount* m = vfs_kern_mount(t, 0, volume_name, d);
  put_filesystem(t);
  if (IS_ERR(m)) return static_cast<int>(PTR_ERR(m));
  mounted = m;
  return 0;
}

int unmap_volume() {
  ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, 0, OPEN_READWRITE);
  if (IS_ERR(desc)) return static_cast<int>(PTR_ERR(desc));
  ubi_volume_info vi;
  ubi_get_volume_info(desc, &vi);
  int err = 0;
  for (int lnum = 0; lnum < vi.size && !err; lnum++) err = ubi_leb_unmap(desc, lnum);
  ubi_close_volume(desc);
  return err;
}

// Runs step() in a kernel thread; with on_volume, with the mounted volume
// as the thread's root (steps that unmount hold no reference to it).
template <typename Step> long in_thread(Step step, bool on_volume = false) {
  long result = -EINTR;
  bool done = ktest::in_ubi_thread([&] {
    if (!on_volume) {
      result = step();
      return;
    }
    if (!mounted) {
      result = -ENODEV;
      return;
    }
    ktest::rooted_at root(mounted);
    result = step();
  });
  if (ktest::bench_step_failed) {
    ktest::bench_step_failed = false;
    if (result >= 0) result = -EIO;
  }
  return done ? result : -ETIMEDOUT;
}

int write_file() {
  file* f = filp_open(PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  s64 pos = 0;
  int err = 0;
  for (u32 i = 0; i < BENCH_UBIFS_BYTES / BENCH_UBIFS_CHUNK && !err; i++) {
    bench_ubifs_fill(chunk, i);
    if (__kernel_write(f, reinterpret_cast<const char*>(chunk), BENCH_UBIFS_CHUNK, &pos) != BENCH_UBIFS_CHUNK)
      err = -EIO;
  }
  if (!err) err = vfs_fsync(f, 0);
  __fput_sync(f);
  return err;
}

long read_file() {
  file* f = filp_open(PATH, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  if (f->f_mapping->nrpages) {
    // The remount kept the file's pages: the figure would be the cache's.
    __fput_sync(f);
    return -EBUSY;
  }
  s64 pos = 0;
  long total = 0;
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  for (u32 i = 0; i < BENCH_UBIFS_BYTES / BENCH_UBIFS_CHUNK; i++) {
    ssize_t n = vfs_read(f, __user_copy_kaddr(chunk), BENCH_UBIFS_CHUNK, &pos);
    if (n != BENCH_UBIFS_CHUNK) {
      total = n < 0 ? n : -EIO;
      break;
    }
    // Only a sample is compared, so that the comparison does not weigh
    // on the figure: every 64th chunk.
    if (i % 64 == 0) {
      bench_ubifs_fill(expected, i);
      if (memcmp(chunk, expected, BENCH_UBIFS_CHUNK) != 0) {
        total = -EIO;
        break;
      }
    }
    total += n;
  }
  set_fs(saved);
  __fput_sync(f);
  return total;
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  rcu_init();
  // Writers sleep on timers while dirty pages are written back.
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  page_writeback_init();
  // Nothing writes dirty pages back in the background here, so a writer
  // over the dirty limits would wait for ever: the limits are raised above
  // the benchmark's file, which its fsync writes out.
  vm_dirty_bytes = 3 * BENCH_UBIFS_BYTES;
  dirty_background_bytes = 2 * BENCH_UBIFS_BYTES;
  ktest::ubifs_volume::fs_up();
  // A root and working directory for the tasks: a volume name is first
  // tried as a path.
  alignas(ktest::ramfs_mount) static u8 scratch_storage[sizeof(ktest::ramfs_mount)];
  alignas(ktest::rooted_at) static u8 root_storage[sizeof(ktest::rooted_at)];
  auto* scratch = new (scratch_storage) ktest::ramfs_mount;
  new (root_storage) ktest::rooted_at(scratch->mnt);
  alignas(ktest::nand_sim) static u8 nand_storage[sizeof(ktest::nand_sim)];
  alignas(ktest::ubi_attached) static u8 ubi_storage[sizeof(ktest::ubi_attached)];
  nand = new (nand_storage) ktest::nand_sim(BLOCKS);
  ubi = new (ubi_storage) ktest::ubi_attached(*nand, false);
  chunk = static_cast<u8*>(kmalloc(BENCH_UBIFS_CHUNK, GFP_KERNEL));
  expected = static_cast<u8*>(kmalloc(BENCH_UBIFS_CHUNK, GFP_KERNEL));
  setup_err = in_thread([] {
    ubi->attach();
    if (ubi->err) return ubi->err;
    ubi_device* dev = ubi->dev();
    return ktest::make_volume(dev, 0, "bench", static_cast<s64>(dev->avail_pebs) * dev->leb_size);
  });
  if (setup_err) printk(KERN_ERR "ubifs benchmark: no UBI volume (%ld)\n", setup_err);
  snprintf(volume_name, sizeof(volume_name), "ubi%d:bench", ubi->ubi_num);
  bench_ubifs_host_main();
}

}  // namespace

}  // namespace zelvo

extern "C" void bench_ubifs_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" void bench_ubifs_fill(uint8_t* chunk, uint32_t index) {
  static const char* const words[] = {"the ", "set-top ", "box ", "records ", "a ", "channel ", "while ",
                                      "flash ", "pages ", "hold ", "its ", "guide, ", "and ", "0x3f1c ",
                                      "tuner ", "7\n"};
  uint32_t seed = index * 2654435761u + 1;
  for (uint32_t at = 0; at < BENCH_UBIFS_CHUNK;) {
    seed = seed * 1103515245u + 12345u;
    const char* w = words[(seed >> 16) & 15];
    while (*w && at < BENCH_UBIFS_CHUNK) chunk[at++] = static_cast<uint8_t>(*w++);
  }
}

extern "C" int bench_ubifs_format(const char* compr) {
  static char options[16];
  zelvo::snprintf(options, sizeof(options), "compr=%s", compr);
  if (zelvo::setup_err) return static_cast<int>(zelvo::setup_err);
  return static_cast<int>(zelvo::in_thread([] {
    zelvo::unmount_volume();
    int err = zelvo::unmap_volume();
    return err ? err : zelvo::mount_volume(options);
  }));
}

extern "C" int bench_ubifs_write(void) {
  return static_cast<int>(zelvo::in_thread([] { return zelvo::write_file(); }, true));
}

extern "C" int bench_ubifs_drop_caches(void) {
  if (zelvo::setup_err) return static_cast<int>(zelvo::setup_err);
  return static_cast<int>(zelvo::in_thread([] {
    zelvo::unmount_volume();
    return zelvo::mount_volume(nullptr);
  }));
}

extern "C" long bench_ubifs_read(void) {
  return zelvo::in_thread([] { return zelvo::read_file(); }, true);
}
