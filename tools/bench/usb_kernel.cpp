// Kernel-world half of the USB stick benchmark: EHCI controller 0 with a
// high-speed stick on its root port backed by a host image, usb-storage
// over Bulk-Only making it sda, and a device node for sda on tmpfs through
// which the rounds read and write the disk as a program would, with
// O_DIRECT into an address space of the thread's own. The loopback rounds
// then put the test device on that port in the stick's place and move 1 MiB
// out to its bulk loopback pair and back through its usbfs device file, as
// two queued URBs reaped by the thread. Every step sleeps,
// so each runs in a kernel thread while the benchmark, as the idle task,
// drives the scheduler.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/fdtable.h>
#include <zelvo/fiemap.h>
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
#include <zelvo/usbdevice_fs.h>
#include <zelvo/utility.h>
#include <zelvo/writeback.h>

#include "drivers/usb/mass-storage/ktest_usb.h"
#include "mm/ktest_memory.h"
#include "mm/ktest_mmap.h"
#include "bench_ktest_report.h"
#include "usb_kernel.h"

namespace zelvo {

const char bench_report_name[] = "usb benchmark";

namespace {

constexpr u32 BENCH_RAM = 128u << 20;
constexpr u32 SDA = 0x800;  // major 8, minor 0, as mknod takes it
constexpr u32 USER_BUFFER = 0x10000000;
constexpr u32 USB_DEVICE_MAJOR = 189;
// The test device's bulk loopback pair.
constexpr u8 LOOP_OUT_EP = 0x01, LOOP_IN_EP = 0x81;

vfsmount* tmpfs;
long setup_err;
long loopback_err = 1;  // 1: not set up yet
ktest::ehci_rig* rig;

template <typename Step> long in_thread(Step step) {
  long result = -EINTR;
  bool done = ktest::run_in_thread(
      [&] {
        ktest::rooted_at root(tmpfs);
        ktest::own_files files;
        result = step();
      },
      4000000, ktest::usb_tick);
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

// The loopback rounds' memory, made once with the data's pattern written,
// so that a round moves only the transfer: the usbfs records, the data
// sent out and room for what comes back. The rounds pass it as user
// memory of a kernel thread (KERNEL_DS): the benchmark has no TLB
// handlers to serve an address space of user pages.
u8 *loop_records, *loop_out, *loop_in;

u8 loop_pattern(u32 i) { return static_cast<u8>(i * 7 + (i >> 9)); }

long make_loop_buffers() {
  loop_records = static_cast<u8*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  loop_out = static_cast<u8*>(kmalloc(BENCH_USB_SEQ_CHUNK, GFP_KERNEL));
  loop_in = static_cast<u8*>(kzalloc(BENCH_USB_SEQ_CHUNK, GFP_KERNEL));
  if (!loop_records || !loop_out || !loop_in) return -ENOMEM;
  for (u32 i = 0; i < BENCH_USB_SEQ_CHUNK; ++i) loop_out[i] = loop_pattern(i);
  return 0;
}

// The stick gives way to the test device; a node for its device file.
long loopback_setup() {
  if (zs_ktest_usb_testdev(0, 1)) return -ENODEV;
  if (!rig->wait_for([] { usb_device* d = rig->child(); return d && d->actconfig && d->descriptor.idVendor == 0x5A4C; },
                     200000))
    return -ETIMEDOUT;
  usb_device* d = rig->child();
  u32 minor = static_cast<u32>((d->bus->busnum - 1) * 128 + d->devnum - 1);
  return in_thread([minor] {
    ktest::kernel_args args;
    long err = sys_mknod(args("/usbdev"), S_IFCHR | 0600, USB_DEVICE_MAJOR << 8 | minor);
    return err ? err : make_loop_buffers();
  });
}

// One loopback round: the interface claimed, 1 MiB queued out and 1 MiB
// queued in, both reaped; the bytes that came back or an error. The first
// round also compares the data (the kernel's byte-wise memcmp would
// otherwise weigh on every round).
bool loop_checked;

long loopback() {
  ktest::kernel_args args;
  s32 fd = sys_open(args("/usbdev"), O_RDWR, 0);
  if (fd < 0) return fd;
  auto ioctl = [fd](u32 cmd, u32 arg) { return static_cast<long>(sys_ioctl(static_cast<u32>(fd), cmd, arg)); };
  auto* urbs = reinterpret_cast<usbdevfs_urb*>(loop_records);
  urbs[0] = {USBDEVFS_URB_TYPE_BULK, LOOP_OUT_EP, 0, 0, 0, args.addr(loop_out), BENCH_USB_SEQ_CHUNK, 0, 0, 0, 0, 0, 0};
  urbs[1] = {USBDEVFS_URB_TYPE_BULK, LOOP_IN_EP, 0, 0, 0, args.addr(loop_in), BENCH_USB_SEQ_CHUNK, 0, 0, 0, 0, 0, 0};
  if (!loop_checked) memset(loop_in, 0, BENCH_USB_SEQ_CHUNK);
  u32* ifnum = reinterpret_cast<u32*>(urbs + 2);
  *ifnum = 0;
  long result = ioctl(USBDEVFS_CLAIMINTERFACE, args.addr(ifnum));
  for (u32 i = 0; i < 2 && !result; ++i) result = ioctl(USBDEVFS_SUBMITURB, args.addr(urbs + i));
  for (u32 i = 0; i < 2 && !result; ++i) result = ioctl(USBDEVFS_REAPURB, args.addr(ifnum + 1));
  for (u32 i = 0; i < 2 && !result; ++i)
    if (urbs[i].status || urbs[i].actual_length != static_cast<s32>(BENCH_USB_SEQ_CHUNK)) result = -EIO;
  if (!result && !loop_checked) {
    if (memcmp(loop_in, loop_out, BENCH_USB_SEQ_CHUNK)) result = -EILSEQ;
    loop_checked = true;
  }
  sys_close(static_cast<u32>(fd));
  return result ? result : BENCH_USB_SEQ_CHUNK;
}

long sequential(bool write) {
  return on_disk(write ? O_WRONLY : O_RDONLY, BENCH_USB_SEQ_CHUNK, [write](file* f, u32 buf) -> long {
    s64 pos = 0;
    long total = 0;
    for (u32 i = 0; i < BENCH_USB_DISK_BYTES / BENCH_USB_SEQ_CHUNK; i++) {
      ssize_t n = write ? vfs_write(f, buf, BENCH_USB_SEQ_CHUNK, &pos) : vfs_read(f, buf, BENCH_USB_SEQ_CHUNK, &pos);
      if (n != BENCH_USB_SEQ_CHUNK) return n < 0 ? n : -EIO;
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
  // The block layer, the SCSI disk driver and the USB core, before tmpfs:
  // this also sets up the file system caches the mount allocates from.
  ktest::usb_up();
  if (!shm_mnt) shmem_init();
  tmpfs = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
  // The rig lives as long as the run: the process ends with the board's.
  alignas(ktest::ehci_rig) static u8 rig_room[sizeof(ktest::ehci_rig)];
  char words[256];
  snprintf(words, sizeof words, "speed=high image=%s", bench_usb_image());
  if (IS_ERR(tmpfs)) {
    setup_err = PTR_ERR(tmpfs);
  } else {
    rig = new (rig_room) ktest::ehci_rig;
    if (!rig->hcd || zs_ktest_usb_stick(0, words)) setup_err = -ENODEV;
    // The disk is added from a work item: opening it before add_disk has
    // marked it up fails with ENXIO.
    else if (!rig->wait_for([] { return rig->disk() && (rig->disk()->flags & GENHD_FL_UP); }, 200000))
      setup_err = -ETIMEDOUT;
    else setup_err = in_thread(setup);
  }
  if (setup_err) printk(KERN_ERR "usb benchmark: no disk (%ld)\n", setup_err);
  bench_usb_host_main();
}

}  // namespace

}  // namespace zelvo

extern "C" void bench_usb_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_usb_setup_error(void) { return zelvo::setup_err; }

extern "C" long bench_usb_sequential(int write) {
  if (zelvo::setup_err) return zelvo::setup_err;
  return zelvo::in_thread([write] { return zelvo::sequential(write != 0); });
}

extern "C" long bench_usb_loopback(void) {
  if (zelvo::setup_err) return zelvo::setup_err;
  if (zelvo::loopback_err == 1) {
    zelvo::loopback_err = zelvo::loopback_setup();
    if (zelvo::loopback_err) zelvo::printk(KERN_ERR "usb benchmark: no loopback device (%ld)\n", zelvo::loopback_err);
  }
  if (zelvo::loopback_err) return zelvo::loopback_err;
  long n = zelvo::in_thread(zelvo::loopback);
  if (n < 0) zelvo::printk(KERN_ERR "usb benchmark: loopback round failed (%ld)\n", n);
  return n;
}
