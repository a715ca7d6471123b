// Kernel-world half of the SATA disk benchmark: the SoC's SATA controller
// driven by the ATA library, a drive on port 0 backed by a host image, and
// a device node for sda on tmpfs through which the rounds read and write
// the disk as a program would, with O_DIRECT into an address space of the
// thread's own. Every step sleeps, so each runs in a kernel thread while
// the benchmark, as the idle task, drives the scheduler.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mman.h>
#include <zelvo/mount.h>
#include <zelvo/open_calls.h>
#include <zelvo/rcupdate.h>
#include <zelvo/read_write.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

#include "drivers/ata/ktest_sata.h"
#include "mm/ktest_memory.h"
#include "mm/ktest_mmap.h"
#include "bench_ktest_report.h"
#include "ata_kernel.h"

namespace zelvo {

const char bench_report_name[] = "ata benchmark";

namespace {

constexpr u32 BENCH_RAM = 128u << 20;
constexpr u32 SDA = 0x800;  // major 8, minor 0, as mknod takes it
constexpr u32 USER_BUFFER = 0x10000000;

vfsmount* tmpfs;
long setup_err;

template <typename Step> long in_thread(Step step) {
  long result = -EINTR;
  bool done = ktest::run_in_thread(
      [&] {
        ktest::rooted_at root(tmpfs);
        ktest::own_files files;
        result = step();
      },
      4000000, ktest::tick_once);
  if (ktest::bench_step_failed) {
    ktest::bench_step_failed = false;
    if (result >= 0) result = -EIO;
  }
  return done ? result : -ETIMEDOUT;
}

long setup() {
  ktest::kernel_args args;
  return sys_mknod(args("/sda"), S_IFBLK | 0600, SDA);
}

// Runs io(f, buf) on sda opened with O_DIRECT and flags, buf being len
// bytes of anonymous memory of the thread's own address space.
template <typename Io> long on_disk(u32 flags, u32 len, Io io) {
  ktest::mm_fixture mm;
  u32 buf = mm.map(USER_BUFFER, len);
  if (buf != USER_BUFFER) return -ENOMEM;
  file* f = filp_open("/sda", flags | O_DIRECT | O_LARGEFILE, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  long n = io(f, buf);
  fput(f);
  return n;
}

long sequential(bool write) {
  return on_disk(write ? O_WRONLY : O_RDONLY, BENCH_ATA_SEQ_CHUNK, [write](file* f, u32 buf) -> long {
    s64 pos = 0;
    long total = 0;
    for (u32 i = 0; i < BENCH_ATA_DISK_BYTES / BENCH_ATA_SEQ_CHUNK; i++) {
      ssize_t n = write ? vfs_write(f, buf, BENCH_ATA_SEQ_CHUNK, &pos) : vfs_read(f, buf, BENCH_ATA_SEQ_CHUNK, &pos);
      if (n != BENCH_ATA_SEQ_CHUNK) return n < 0 ? n : -EIO;
      total += n;
    }
    return total;
  });
}

long random_reads() {
  return on_disk(O_RDONLY, BENCH_ATA_RANDOM_CHUNK, [](file* f, u32 buf) -> long {
    long total = 0;
    for (u32 i = 0; i < BENCH_ATA_RANDOM_READS; i++) {
      s64 pos = bench_ata_random_offset(i);
      ssize_t n = vfs_read(f, buf, BENCH_ATA_RANDOM_CHUNK, &pos);
      if (n != BENCH_ATA_RANDOM_CHUNK) return n < 0 ? n : -EIO;
      total += n;
    }
    return total;
  });
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory(BENCH_RAM);
  rcu_init();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  page_writeback_init();
  ktest::sata_stack_up();
  if (!shm_mnt) shmem_init();
  tmpfs = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
  char words[256];
  snprintf(words, sizeof words, "port=0 image=%s", bench_ata_image());
  zs_ktest_sata_unplug(0);
  zs_ktest_sata_unplug(1);
  if (IS_ERR(tmpfs)) setup_err = PTR_ERR(tmpfs);
  else if (zs_ktest_sata_plug(words)) setup_err = -ENODEV;
  // The disk is added by the port's asynchronous probe.
  else if (!ktest::run_in_thread(
               [] {
                 tarn_sata_init();
                 async_synchronize_full();
               },
               4000000, ktest::tick_once))
    setup_err = -ETIMEDOUT;
  else setup_err = in_thread(setup);
  if (setup_err) printk(KERN_ERR "ata benchmark: no disk (%ld)\n", setup_err);
  bench_ata_host_main();
}

}  // namespace

}  // namespace zelvo

extern "C" void bench_ata_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_ata_setup_error(void) { return zelvo::setup_err; }

extern "C" long bench_ata_sequential(int write) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread([write] { return zelvo::sequential(write != 0); });
}

extern "C" long bench_ata_random(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread(zelvo::random_reads);
}
