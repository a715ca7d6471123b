// Kernel tests' rigs for USB sticks on the board: the core and the
// storage stack up, EHCI controller 0 (with its OHCI companion when asked)
// added and removed around a test, and a stick enumerated into a disk.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/ktest_processor_state.h>
#include <asm/setup.h>
#include <asm/srvt_board.h>
#include <zelvo/ktest.h>
#include <zelvo/err.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/kthread.h>
#include <zelvo/moduleparam.h>
#include <zelvo/ktest_log.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/string.h>
#include <zelvo/usb_hcd.h>
#include <zelvo/usb_ktest_seam.h>

#include "../../../block/ktest_blk.h"
#include "../../../kernel/irq/test_lines.h"
#include "../../scsi/sd.h"
#include "../core/usb_priv.h"
#include "../host/ehci.h"
#include "usb_storage.h"

namespace zelvo::ktest {

inline constexpr u64 STICK_BYTES = 8u << 20;

// One jiffy of test time as the board's tick gives it: the wheel's timers
// and the low-resolution high-resolution timers that are due run (the
// EHCI driver's delayed work is on one of those).
inline void usb_tick() {
  u32 flags = write_seqlock_irqsave(&jiffies_lock);
  do_timer(1);
  write_sequnlock_irqrestore(&jiffies_lock, flags);
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();
  flags = arch_local_irq_save();
  hrtimer_run_queues();
  arch_local_irq_restore(flags);
}

// One jiffy of test time with the board's clock moved on by as much (a
// delay-loop turn is two cycles of the 405 MHz processor), so that the
// controllers' frames pass at the pace of the driver's sleeps: an
// interrupt transfer is polled even while nothing else touches the board.
inline void usb_board_tick() {
  __delay(405000000 / 2 / HZ);
  usb_tick();
}

inline void usb_up() {
  block_devices_up();
  if (!system_wq) run_in_thread([] { init_workqueues(); }, 200000, usb_tick);
  irq_test::init_arch_once();
  // Descriptor memory is written back and taken uncached as on the board.
  dma_caches_up();
  blk_scsi_ioctl_init();
  init_scsi();
  init_sd();
  usb_stor_delay_use = 0;
  static bool core_up;
  if (!core_up) {
    run_in_thread([] {
      usb_init();
      usb_stor_init();
    }, 200000, usb_tick);
    core_up = true;
  }
}

// EHCI controller 0 with its root hub, and with companion its OHCI
// controller too, added and removed in a thread as both sleep. The platform
// drivers are there only meanwhile, so that other suites' platform devices
// of those names stay unbound.
struct ehci_rig {
  platform_device* pdev = nullptr;
  platform_device* opdev = nullptr;
  usb_hcd* hcd = nullptr;
  usb_hcd* ohcd = nullptr;
  explicit ehci_rig(bool companion = false) {
    usb_up();
    run_in_thread([&] {
      ehci_hcd_init();
      pdev = srvt_new_usb_host("ehci-srvt", 0, 0x480300, 62);
      if (pdev && platform_device_add(pdev) == 0) hcd = static_cast<usb_hcd*>(dev_get_drvdata(&pdev->dev));
      if (!companion) return;
      ohci_hcd_mod_init();
      opdev = srvt_new_usb_host("ohci-srvt", 0, 0x480400, 63);
      if (opdev && platform_device_add(opdev) == 0) ohcd = static_cast<usb_hcd*>(dev_get_drvdata(&opdev->dev));
    }, 200000, usb_tick);
  }
  ~ehci_rig() {
    zs_ktest_usb_unplug(0);
    run_in_thread([&] {
      if (opdev) {
        platform_device_unregister(opdev);
        ohci_hcd_mod_exit();
      }
      if (pdev) platform_device_unregister(pdev);
      ehci_hcd_cleanup();
    }, 200000, usb_tick);
  }
  // The device on port 1 of either root hub.
  usb_device* child() const {
    usb_device* udev = hcd ? usb_hub_find_child(hcd->self.root_hub, 1) : nullptr;
    if (!udev && ohcd) udev = usb_hub_find_child(ohcd->self.root_hub, 1);
    return udev;
  }
  static us_data* storage_of(usb_device* udev) {
    if (!udev || !udev->actconfig) return nullptr;
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    return intf && intf->dev.driver ? static_cast<us_data*>(usb_get_intfdata(intf)) : nullptr;
  }
  static gendisk* disk_of(usb_device* udev) {
    us_data* us = storage_of(udev);
    if (!us) return nullptr;
    scsi_device* sdev = __scsi_device_lookup(us_to_host(us), 0, 0, 0);
    scsi_disk* sd = sdev ? scsi_disk_of(sdev) : nullptr;
    // The disk driver adds the disk from an asynchronous probe.
    return sd && (sd->disk->flags & GENHD_FL_UP) ? sd->disk : nullptr;
  }
  // The device at a seam place: the root port (0) or behind the hub
  // there (ZS_USB_BEHIND_HUB(0, port)).
  usb_device* at(int where) const {
    usb_device* root = child();
    return where < 2 || !root ? root : usb_hub_find_child(root, where / 2);
  }
  us_data* storage() const { return storage_of(child()); }
  gendisk* disk(int where = 0) const { return disk_of(at(where)); }
  // Lets time pass until cond holds; false when it never does.
  template <typename Cond> bool wait_for(Cond cond, int rounds = 20000) {
    bool ok = false;
    run_in_thread([&] { ok = driver_wait(cond, rounds); }, rounds * 4, usb_board_tick);
    return ok;
  }
};

// Sets a built-in parameter as a write to its file would.
inline int set_param(const char* name, const char* value) {
  const kernel_param* params = builtin_params_start();
  for (size_t i = 0; i < builtin_params_count(); ++i)
    if (!strcmp(params[i].name, name)) {
      __kernel_param_lock();
      int result = params[i].ops->set(value, &params[i]);
      __kernel_param_unlock();
      return result;
    }
  return -ENOENT;
}

// READ(10) of one sector at lba of a stick's disk, in a thread; the result
// word, -1 when it never came back, -2 without a disk.
inline int read_sector_of(scsi_device* sd, u32 lba, u8* buf) {
  if (!sd) return -2;
  int result = -1;
  u8 cdb[10] = {READ_10, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
                static_cast<u8>(lba), 0, 0, 1, 0};
  // Bulk-Only sticks need no polled endpoint: the cheaper round keeps a
  // command that ends by its 30 s time-out (the fault and fuzz cases)
  // from running 30,000 of the board's milliseconds.
  run_in_thread([&] { result = scsi_execute_req(sd, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 30 * HZ, 0, nullptr); },
                100000, usb_tick);
  return result;
}

// A stick enumerated into a disk, without a partition table; a full-speed
// one on the OHCI companion.
struct stick_rig : ehci_rig {
  bool ready = false;
  // more: further words for the board's stick ("configs=9", say).
  explicit stick_rig(bool full_speed = false, const char* more = "") : ehci_rig(full_speed) {
    if (!hcd) return;
    char words[128];
    snprintf(words, sizeof words, "size=%llu speed=%s %s", static_cast<unsigned long long>(STICK_BYTES),
             full_speed ? "full" : "high", more);
    u64 mark = log_mark();
    if (zs_ktest_usb_stick(0, words) == 0) ready = wait_for([&] { return disk() != nullptr; });
    if (!ready) KEXPECT_STREQ(log_since(mark), "");
  }
  scsi_device* sdev() const {
    us_data* us = storage();
    return us ? __scsi_device_lookup(us_to_host(us), 0, 0, 0) : nullptr;
  }
  int read_sector(u32 lba, u8* buf) { return read_sector_of(sdev(), lba, buf); }
};

}  // namespace zelvo::ktest
