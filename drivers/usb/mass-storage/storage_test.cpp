// A stick on the board's EHCI root port, through the whole path: the
// controller's interrupt and root hub, khubd's enumeration, the generic
// driver's configuration, usb-storage's SCSI host and the disk driver, and
// a MIPS program reading and writing the disk.
#include "../../../arch/mips/pci/ktest_board_pci.h"
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/proc_fs.h>

#include "../../scsi/sd.h"
#include "ktest_usb.h"

namespace zelvo::ktest {
namespace {

// An MBR with one partition from sector 2048 to the end, and a marker there.
void write_partition_table(int where, u64 bytes) {
  u8 mbr[512] = {};
  u8* e = mbr + 446;
  e[4] = 0x83;
  u32 start = 2048, count = static_cast<u32>(bytes / 512) - start;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<u8>(start >> (8 * i));
    e[12 + i] = static_cast<u8>(count >> (8 * i));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  KEXPECT_EQ(zs_ktest_usb_write_image(where, 0, mbr, sizeof mbr), 0);
  KEXPECT_EQ(zs_ktest_usb_write_image(where, 2048 * 512, "ZELVO-PART", 10), 0);
}

// Plugs a stick of that speed at a seam place (the root port, or behind
// the hub there), waits for its partition, runs the program that writes,
// reads and syncs through the disk, and checks the image.
void stick_becomes_a_disk_that_a_program_uses(ehci_rig& rig, int where, const char* speed,
                                              const char* enumerated, const char* transport = "bulk",
                                              bool write_cache = true) {
  KASSERT(rig.hcd != nullptr);
  u64 mark = log_mark();
  char words[80];
  snprintf(words, sizeof words, "size=%llu speed=%s transport=%s", static_cast<unsigned long long>(STICK_BYTES), speed,
           transport);
  KASSERT_EQ(where < 2 ? zs_ktest_usb_stick(0, words) : zs_ktest_usb_hub_stick(0, where / 2, words), 0);
  write_partition_table(where, STICK_BYTES);
  bool up = rig.wait_for([&] { gendisk* d = rig.disk(where);
    return d && d->part_tbl && d->part_tbl->len > 1 && d->part_tbl->part[1]; });
  if (!up) KEXPECT_STREQ(log_since(mark), "");
  KASSERT(up);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, enumerated) != nullptr);
  KEXPECT(strstr(log, "Write Protect is off") != nullptr);
  KEXPECT(strstr(log, "Test WP failed") == nullptr);
  // A floppy-set stick shows only its mode header: no caching page, so a write-through disk.
  KEXPECT(strstr(log, write_cache ? "Write cache: enabled, read cache: enabled, doesn't support DPO or FUA"
                                  : "Assuming drive cache: write through") != nullptr);
  gendisk* disk = rig.disk(where);
  KEXPECT_EQ(zs_ktest_usb_address(where), rig.at(where)->devnum);
  char major[8], minor[8], part[8];
  snprintf(major, sizeof major, "%d", disk->major);
  snprintf(minor, sizeof minor, "%d", disk->first_minor);
  snprintf(part, sizeof part, "%d", disk->first_minor + 1);
  int syncs = zs_ktest_usb_syncs(where);
  exec_env env;
  env.round = usb_tick;  // the EHCI driver\'s timer events run too
  program_run run(env, "usb_stick_io", major, minor, part);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  // Only a write-back disk is sent SYNCHRONIZE CACHE.
  KEXPECT_EQ(zs_ktest_usb_syncs(where) > syncs, write_cache);
  u8 image[8192];
  KASSERT_EQ(zs_ktest_usb_image(where, 4096, image, sizeof image), 0);
  KEXPECT(image[0] == 0x5A && image[8191] == 0x5A);
  KASSERT_EQ(zs_ktest_usb_image(where, 65536, image, 4096), 0);
  KEXPECT(image[0] == 0xC3 && image[4095] == 0xC3);
}

// With ZELVO_KTEST_OUT set, the board records the stick's traffic from
// enumeration to unplugging as usb_stick.pcap for the host's dissector
// (tools/checks/usb_tshark.sh).
// A stick plugged into a port that a program owns enumerates but stays
// unconfigured, so no kernel driver binds: the program picks the
// configuration and drives the stick through usbfs.
KTEST(usb_storage, a_stick_on_an_owned_port_binds_no_driver) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  int owner;
  KASSERT_EQ(usb_hub_claim_port(rig.hcd->self.root_hub, 1, &owner), 0);
  char words[64];
  snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->dev.driver; }));
  usb_device* udev = rig.child();
  KASSERT(udev != nullptr);
  KEXPECT(usb_device_is_owned(udev));
  KEXPECT(udev->actconfig == nullptr);
  KEXPECT_EQ(udev->state, USB_STATE_ADDRESS);
  KEXPECT(usb_ifnum_to_if(udev, 0) == nullptr);
  KEXPECT_EQ(usb_hub_release_port(rig.hcd->self.root_hub, 1, &owner), 0);
  KEXPECT(!usb_device_is_owned(udev));
}

// A device the quirk table names gets its bits at enumeration, and one
// that must not be reset is not kept across resets; others get none.
KTEST(usb_storage, listed_devices_get_their_quirks_at_enumeration) {
  struct {
    u16 vendor, product;
    u32 quirks;
  } cases[] = {{0x0971, 0x2000, 0x04}, {0x03f0, 0x0701, 0x01}, {0x1d6b, 0x0107, 0}};
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    char words[80];
    snprintf(words, sizeof words, "size=%llu vendor=%#x product=%#x", static_cast<unsigned long long>(STICK_BYTES),
             c.vendor, c.product);
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    KEXPECT_EQ(rig.child()->quirks, c.quirks);
    KEXPECT(rig.child()->persist_enabled);
  }
}

KTEST(usb_storage, a_high_speed_stick_becomes_a_disk_that_a_program_uses) {
  zs_ktest_usb_capture("usb_stick.pcap");
  {
    ehci_rig rig;
    stick_becomes_a_disk_that_a_program_uses(rig, 0, "high", "new high-speed USB device number 2 using ehci_hcd");
  }
  zs_ktest_usb_capture(nullptr);
}

// A program discards on a stick's disk in each provisioning mode (UNMAP,
// WRITE SAME(16) and (10) with the UNMAP bit): the stick zeroes the range.
KTEST(usb_storage, a_program_discards_on_a_stick) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  char words[80];
  snprintf(words, sizeof words, "size=%llu speed=high", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KASSERT(rig.wait_for([&] { return rig.disk(0) != nullptr; }));
  gendisk* disk = rig.disk(0);
  auto* sdkp = static_cast<scsi_disk*>(disk->private_data);
  KASSERT(sdkp != nullptr);
  char major[8], minor[8];
  snprintf(major, sizeof major, "%d", disk->major);
  snprintf(minor, sizeof minor, "%d", disk->first_minor);
  program_root root;  // the program mounts sysfs for the disk's files
  program_run run(root.env, "sd_discard", major, minor, sdkp->device->name);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  u8 image[8192];
  KASSERT_EQ(zs_ktest_usb_image(0, (1 << 20) + 4096, image, sizeof image), 0);
  // The program read its zeros back from the stick; its last pattern,
  // under a discard refused while disabled, is what the image keeps.
  KEXPECT(image[0] == 0xD4 && image[8191] == 0xD4);
}

// A hub on the root port: its driver reads the hub descriptor, powers the
// ports and hears each stick's connect on the status-change endpoint; a
// high-speed stick behind it, then a full-speed one reached through the
// hub's transaction translator, are reset, enumerated and become disks.
KTEST(usb_storage, sticks_behind_a_hub_become_disks_that_a_program_uses) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  bool up = rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; });
  if (!up) KEXPECT_STREQ(log_since(mark), "");
  KASSERT(up);
  KEXPECT(strstr(log_since(mark), "4 ports detected") != nullptr);
  stick_becomes_a_disk_that_a_program_uses(rig, ZS_USB_BEHIND_HUB(0, 2), "high",
                                           "new high-speed USB device number 3 using ehci_hcd");
  usb_device* stick = rig.at(ZS_USB_BEHIND_HUB(0, 2));
  KASSERT(stick != nullptr);
  KEXPECT(stick->parent == rig.child());
  KEXPECT_EQ(stick->portnum, 2);
  char name[16];
  snprintf(name, sizeof name, "%d-1.2", stick->bus->busnum);
  KEXPECT_STREQ(dev_name(&stick->dev), name);
  KEXPECT(stick->tt == nullptr);
  stick_becomes_a_disk_that_a_program_uses(rig, ZS_USB_BEHIND_HUB(0, 3), "full",
                                           "new full-speed USB device number 4 using ehci_hcd");
  usb_device* slow = rig.at(ZS_USB_BEHIND_HUB(0, 3));
  KASSERT(slow != nullptr);
  KEXPECT(slow->tt != nullptr && slow->tt->hub == rig.child());
  KEXPECT_EQ(slow->ttport, 3);
  KEXPECT(rig.disk(ZS_USB_BEHIND_HUB(0, 2)) != nullptr);
}

// Sticks with the Control/Bulk transports: each command block goes as a
// class request, the data on the bulk pipes, and the status comes from
// automatic sense (Control/Bulk) or the interrupt pipe (with Interrupt);
// one LUN of the eight such a device may have is found.
const char* const control_bulk_transports[] = {"cb", "cbi"};

KTEST(usb_storage, control_bulk_sticks_become_disks_that_a_program_uses) {
  for (const char* transport : control_bulk_transports) {
    ehci_rig rig;
    stick_becomes_a_disk_that_a_program_uses(rig, 0, "high", "new high-speed USB device number 2 using ehci_hcd",
                                             transport);
    us_data* us = rig.storage();
    KASSERT(us != nullptr);
    KEXPECT_STREQ(us->transport_name, transport[2] ? "Control/Bulk/Interrupt" : "Control/Bulk");
    KEXPECT_EQ(us_to_host(us)->max_lun, 8u);
    KEXPECT(__scsi_device_lookup(us_to_host(us), 0, 0, 1) == nullptr);
  }
}

// Sticks of the other command sets: each gets its command step, whose
// blocks the stick takes (the floppy and ATAPI sets refuse any block that
// is not 12 bytes long), and becomes a disk that a program uses.
KTEST(usb_storage, sticks_of_each_command_set_become_disks_that_a_program_uses) {
  const struct {
    const char* words;  // transport and subclass
    const char* protocol_name;
    u32 luns;           // SCSI LUNs the host offers
    bool write_cache;   // the caching page reaches the disk driver
  } cases[] = {
      {"cb subclass=4", "Uniform Floppy Interface (UFI)", 8, false},
      {"cbi subclass=5", "8070i", 1, true},
      {"cb subclass=2", "8020i", 1, true},
      {"bulk subclass=1", "Reduced Block Commands (RBC)", 1, true},
  };
  for (const auto& c : cases) {
    ehci_rig rig;
    stick_becomes_a_disk_that_a_program_uses(rig, 0, "high", "new high-speed USB device number 2 using ehci_hcd",
                                             c.words, c.write_cache);
    us_data* us = rig.storage();
    KASSERT(us != nullptr);
    KEXPECT_STREQ(us->protocol_name, c.protocol_name);
    KEXPECT_EQ(us_to_host(us)->max_lun, c.luns);
  }
}

// A Control/Bulk stick that stalls its data: the command fails with the
// sense the stick reports, and the next command works.
KTEST(usb_storage, control_bulk_misbehaviour_is_recovered_from) {
  for (const char* transport : control_bulk_transports) {
    ehci_rig rig;
    char words[80];
    snprintf(words, sizeof words, "size=%llu transport=%s", static_cast<unsigned long long>(STICK_BYTES), transport);
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    u8 marker[512];
    memset(marker, 0x5D, sizeof marker);
    KASSERT_EQ(zs_ktest_usb_write_image(0, 9 * 512, marker, sizeof marker), 0);
    scsi_device* sdev = __scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0);
    KASSERT(sdev != nullptr);
    auto read9 = [&](u8* buf) {
      int result = -1;
      u8 cdb[10] = {READ_10, 0, 0, 0, 0, 9, 0, 0, 1, 0};
      run_in_thread([&] { result = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, 30 * HZ, 0, nullptr); },
                    100000, usb_board_tick);
      return result;
    };
    KEXPECT_EQ(zs_ktest_usb_fault(0, "stall"), 0);
    u8 buf[512] = {};
    int result = read9(buf);
    KEXPECT(result != 0 && result != -1);
    KEXPECT_EQ(zs_ktest_usb_fault(0, "none"), 0);
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(read9(buf), 0);
    KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
  }
}

// The EHCI port hands a full-speed stick to its OHCI companion, which
// enumerates it and carries every transfer.
KTEST(usb_storage, a_full_speed_stick_goes_to_the_companion_and_a_program_uses_it) {
  ehci_rig rig(true);
  KASSERT(rig.ohcd != nullptr);
  u64 mark = log_mark();
  stick_becomes_a_disk_that_a_program_uses(rig, 0, "full", "new full-speed USB device number 2 using ohci_hcd");
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "port 1 full speed --> companion") != nullptr);
  KEXPECT(rig.child() && rig.child()->bus == &rig.ohcd->self);
}

// The companion is taken from firmware that holds it; firmware that never
// lets go, or frame registers that stay 0 after two resets, fail its start.
KTEST(usb_storage, the_companion_is_taken_from_firmware_and_a_faulty_one_is_refused) {
  struct {
    int owned, refuses, broken;
    const char* message;
  } cases[] = {
      {1, 0, 0, nullptr},
      {1, 1, 0, "USB HC takeover failed!  (BIOS/SMM bug)"},
      {0, 0, 1, "init err ("},
  };
  for (const auto& c : cases) {
    zs_ktest_usb_ohci_quirks(0, c.owned, c.refuses, c.broken);
    u64 mark = log_mark();
    {
      ehci_rig rig(true);
      const char* log = log_since(mark);
      KEXPECT_EQ(rig.ohcd != nullptr, c.message == nullptr);
      if (c.message) {
        KEXPECT(strstr(log, c.message) != nullptr);
        KEXPECT(strstr(log, "Failed to add hcd") != nullptr);
      } else {
        KEXPECT(strstr(log, "Sarvento STB OHCI") != nullptr);
      }
    }
    zs_ktest_usb_ohci_quirks(0, 0, 0, 0);
  }
}

KTEST(usb_storage, each_misbehaviour_is_recovered_from_and_the_next_command_works) {
  stick_rig rig;
  KASSERT(rig.ready);
  u8 marker[512];
  memset(marker, 0x6B, sizeof marker);
  KASSERT_EQ(zs_ktest_usb_write_image(0, 7 * 512, marker, sizeof marker), 0);
  struct {
    const char* fault;
    bool succeeds;    // the command itself still succeeds
    bool resets;      // recovery resets the device
  } cases[] = {
      {"zlp", true, false},      {"residue", true, false}, {"stall", false, true},
      {"phase", false, true},    {"signature", false, true}, {"tag", false, true},
      {"silent", false, true},
  };
  for (const auto& c : cases) {
    u64 mark = log_mark();
    KEXPECT_EQ(zs_ktest_usb_fault(0, c.fault), 0);
    u8 buf[512] = {};
    int result = rig.read_sector(7, buf);
    KEXPECT((result) != (-1));
    if (c.succeeds) {
      KEXPECT_EQ(result, 0);
      KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
    } else {
      KEXPECT((result) != (0));
    }
    if (c.resets) KEXPECT(strstr(log_since(mark), "reset high-speed USB device number") != nullptr);
    KEXPECT_EQ(zs_ktest_usb_fault(0, "none"), 0);
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(rig.read_sector(7, buf), 0);
    KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
    if (result == -1 || rig.read_sector(7, buf) != 0) {
      printk(KERN_ERR "fault %s left the stick unusable\n", c.fault);
      break;
    }
  }
}

// The OHCI companion hands back a corrupt done queue once: the command
// fails or is recovered from, nothing is read past a buffer, and the next
// command works.
KTEST(usb_storage, a_corrupt_done_queue_is_survived_and_the_next_command_works) {
  stick_rig rig(true);
  KASSERT(rig.ready);
  KASSERT(rig.ohcd != nullptr);
  u8 marker[512];
  memset(marker, 0x3C, sizeof marker);
  KASSERT_EQ(zs_ktest_usb_write_image(0, 7 * 512, marker, sizeof marker), 0);
  struct {
    const char* fault;
    const char* logged;
  } cases[] = {{"loop", "bad entry"}, {"stray", "bad entry"}, {"length", nullptr}};
  for (const auto& c : cases) {
    u64 mark = log_mark();
    KEXPECT_EQ(zs_ktest_usb_ohci_done_fault(0, c.fault), 0);
    u8 buf[512] = {};
    int result = rig.read_sector(7, buf);
    KEXPECT((result) != (-1));
    if (result == 0) KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
    if (c.logged) KEXPECT(strstr(log_since(mark), c.logged) != nullptr);
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(rig.read_sector(7, buf), 0);
    KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
  }
  zs_ktest_usb_ohci_done_fault(0, "none");
  // A general TD whose written-back word claims to be isochronous is still
  // taken as the URB's kind says.
  static const u8 iso_bit[5] = {1, 0x00, 0x00, 0x01, 0x00};
  KEXPECT_EQ(zs_ktest_usb_ohci_done_damage(0, iso_bit, sizeof iso_bit), 0);
  u8 buf[512] = {};
  KEXPECT((rig.read_sector(7, buf)) != (-1));
  KEXPECT_EQ(rig.read_sector(7, buf), 0);
  KEXPECT_EQ(memcmp(buf, marker, sizeof buf), 0);
}

// What the USB notifier chain reports: the last device added and removed.
struct device_events {
  usb_device* added = nullptr;
  usb_device* removed = nullptr;
  int adds = 0, removes = 0;
};
device_events notified;

int note_device_event(notifier_block*, u32 action, void* dev) {
  if (action == USB_DEVICE_ADD) notified.added = static_cast<usb_device*>(dev), notified.adds++;
  if (action == USB_DEVICE_REMOVE) notified.removed = static_cast<usb_device*>(dev), notified.removes++;
  return NOTIFY_OK;
}

KTEST(usb_storage, unplug_during_a_command_fails_it_and_a_replug_gets_a_new_address) {
  stick_rig rig;
  KASSERT(rig.ready);
  int first = rig.child()->devnum;
  usb_device* gone = rig.child();
  notifier_block watcher = {.notifier_call = note_device_event, .next = nullptr, .priority = 0};
  notified = {};
  usb_register_notify(&watcher);
  scsi_device* sd = rig.sdev();
  KASSERT(sd != nullptr);
  KASSERT_EQ(scsi_device_get(sd), 0);
  // The stick NAKs for ever: the command sits in its URB until the unplug.
  KEXPECT_EQ(zs_ktest_usb_fault(0, "busy"), 0);
  int result = -1;
  u8 buf[512];
  u8 cdb[10] = {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  u64 mark = log_mark();
  bool finished = false;
  run_in_thread([&] {
    struct job {
      scsi_device* sd;
      u8* cdb;
      u8* buf;
      int* result;
      bool* finished;
    } j{sd, cdb, buf, &result, &finished};
    task_struct* t = kthread_run([](void* arg) -> int {
      auto* jj = static_cast<job*>(arg);
      *jj->result = scsi_execute_req(jj->sd, jj->cdb, DMA_FROM_DEVICE, jj->buf, 512, nullptr, 30 * HZ, 0, nullptr);
      __atomic_store_n(jj->finished, true, __ATOMIC_RELEASE);
      return 0;
    }, &j, "usb-reader");
    KEXPECT(!IS_ERR(t));
    for (int i = 0; i < 200; ++i) msleep(1);
    KEXPECT(!__atomic_load_n(&finished, __ATOMIC_ACQUIRE));
    zs_ktest_usb_unplug(0);
    driver_wait([&] { return __atomic_load_n(&finished, __ATOMIC_ACQUIRE) && rig.child() == nullptr; }, 50000);
  }, 200000, usb_tick);
  KEXPECT(finished);
  KEXPECT((result) != (0));
  KEXPECT(rig.child() == nullptr);
  KEXPECT(strstr(log_since(mark), "USB disconnect, device number") != nullptr);
  KEXPECT_EQ(notified.removes, 1);
  KEXPECT(notified.removed == gone);
  KEXPECT_EQ(notified.adds, 0);
  scsi_device_put(sd);
  char words[64];
  snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  KASSERT(rig.child() != nullptr);
  KEXPECT((rig.child()->devnum) != (first));
  usb_unregister_notify(&watcher);
  KEXPECT_EQ(notified.adds, 1);
  KEXPECT(notified.added == rig.child());
}

// What snooping logs of the program's requests: its open, the names of
// its requests, each control request, and each synchronous and queued
// transfer's start and end with the data moved.
const char* const snooped[] = {
    ": usb_devfs\n",  // "opened by process N: usb_devfs"
    "usbdev_do_ioctl: CONNECTINFO\n",
    "usbdev_do_ioctl: CONTROL\n",
    "control urb: bRequestType=80 bRequest=06 wValue=0100 wIndex=0000 wLength=0012\n",
    "ep0 ctrl-in, length 18, timeout 1000\n",
    "ep0 ctrl-in, actual_length 18, status 0\n",
    "data: 12 01 00 02 00 00 00 40",
    "ep2 bulk-out, length 31, timeout 1000\n",
    "ep1 bulk-in, actual_length 0, status -32\n",
    "usbdev_do_ioctl: SUBMITURB\n",
    ", ep2 bulk-out, length 31\n",
    "urb complete\n",
    ", ep1 bulk-in, actual_length 36 status 0\n",
    "usbdev_do_ioctl: REAPURB\n",
    "usbdev_do_ioctl: CLAIM_PORT\n",
    "port 1 claimed by process ",
    "usbdev_do_ioctl: RELEASE_PORT\n",
};

// A program drives the stick through its device file, taking it from
// usb-storage and handing it back; with a 1 MB budget a 2 MB URB is refused.
// It also claims and releases the root hub's port through the hub's file.
// Snooping is on meanwhile.
KTEST(usb_storage, a_program_drives_the_stick_through_its_device_file) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  char minor[8], devnum[8], hub_minor[8];
  snprintf(minor, sizeof minor, "%d", (udev->bus->busnum - 1) * 128 + udev->devnum - 1);
  snprintf(devnum, sizeof devnum, "%d", udev->devnum);
  snprintf(hub_minor, sizeof hub_minor, "%d", (udev->bus->busnum - 1) * 128 + udev->parent->devnum - 1);
  u32 saved = usbfs_memory_mb;
  usbfs_memory_mb = 1;
  usbfs_snoop = true;
  u64 mark = log_mark();
  exec_env env;
  env.round = usb_tick;  // the EHCI driver\'s timer events run too
  program_run run(env, "usb_devfs", minor, devnum, hub_minor);
  usbfs_memory_mb = saved;
  usbfs_snoop = false;
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  const char* log = log_since(mark);
  for (const char* line : snooped)
    if (!KEXPECT(strstr(log, line) != nullptr)) KEXPECT_STREQ(line, "");
  KEXPECT(strstr(log, "GET_CAPABILITIES") == nullptr);
  // The stick is usb-storage's again and a disk once more.
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  u8 buf[512];
  KEXPECT_EQ(rig.read_sector(0, buf), 0);
}

// The device's attribute file of that name, as sysfs would find it.
device_attribute* usb_attr(device* dev, const char* name) {
  for (const attribute_group* const* g = dev->type->groups; g && *g; ++g)
    for (attribute** a = (*g)->attrs; *a; ++a)
      if (!strcmp((*a)->name, name)) {
        if ((*g)->is_visible && !(*g)->is_visible(&dev->kobj, *a, 0)) return nullptr;
        return container_of(*a, device_attribute, attr);
      }
  return nullptr;
}

KTEST(usb_storage, attribute_files_show_the_stick_and_change_its_configuration) {
  stick_rig rig;
  KASSERT(rig.ready);
  device* dev = &rig.child()->dev;
  char buf[128];
  char devnum[16];
  snprintf(devnum, sizeof devnum, "%d\n", rig.child()->devnum);
  struct {
    const char* name;
    const char* text;
  } shows[] = {
      {"idVendor", "1d6b\n"},    {"idProduct", "0107\n"},   {"bcdDevice", "0100\n"},
      {"bDeviceClass", "00\n"},  {"speed", "480\n"},        {"version", " 2.00\n"},
      {"bNumInterfaces", " 1\n"}, {"bConfigurationValue", "1\n"}, {"bmAttributes", "80\n"},
      {"bMaxPower", "100mA\n"},  {"maxchild", "0\n"},        {"authorized", "1\n"},
      {"product", "Sim Stick\n"}, {"serial", "0123456789AB\n"}, {"devnum", devnum},
      {"avoid_reset_quirk", "0\n"}, {"ltm_capable", "no\n"},
  };
  for (const auto& c : shows) {
    device_attribute* a = usb_attr(dev, c.name);
    KEXPECT(a != nullptr);
    if (!a) continue;
    memset(buf, 0, sizeof buf);
    a->show(dev, a, buf);
    if (strcmp(buf, c.text)) printk(KERN_ERR "attribute %s shows '%s'\n", c.name, buf);
    KEXPECT_STREQ(buf, c.text);
  }
  usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
  KASSERT(intf != nullptr);
  device_attribute* alias = usb_attr(&intf->dev, "modalias");
  KASSERT(alias != nullptr);
  alias->show(&intf->dev, alias, buf);
  KEXPECT_STREQ(buf, "usb:v1D6Bp0107d0100dc00dsc00dp00ic08isc06ip50in00\n");

  device_attribute* quirk = usb_attr(dev, "avoid_reset_quirk");
  KEXPECT_EQ(quirk->store(dev, quirk, "2", 1), -EINVAL);
  KEXPECT_EQ(rig.child()->quirks & 0x10u, 0u);
  KEXPECT_EQ(quirk->store(dev, quirk, "1", 1), 1);
  KEXPECT_EQ(rig.child()->quirks & 0x10u, 0x10u);
  quirk->store(dev, quirk, "0", 1);

  // Out-of-range values are refused; -1 unconfigures and the files of the
  // configuration go empty; 1 brings the disk back.
  device_attribute* config = usb_attr(dev, "bConfigurationValue");
  KEXPECT_EQ(config->store(dev, config, "256", 3), -EINVAL);
  KEXPECT_EQ(config->store(dev, config, "-2", 2), -EINVAL);
  long result = 0;
  run_in_thread([&] { result = config->store(dev, config, "-1", 2); }, 200000, usb_tick);
  KEXPECT_EQ(result, 2);
  KEXPECT(rig.child()->actconfig == nullptr);
  static const char* const emptied[] = {"bConfigurationValue", "bNumInterfaces", "bMaxPower", "configuration"};
  for (const char* name : emptied) {
    device_attribute* a = usb_attr(dev, name);
    KEXPECT_EQ(a->show(dev, a, buf), 0);
  }
  KEXPECT(rig.disk() == nullptr);
  run_in_thread([&] { result = config->store(dev, config, "1", 1); }, 200000, usb_tick);
  KEXPECT_EQ(result, 1);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
}

// A program finds the stick's endpoint devices, the root hub's port device
// and the interface's string in sysfs, and the interface's files follow the
// configuration.
KTEST(usb_storage, a_program_sees_the_endpoint_and_port_devices) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  char root_intf[32];
  snprintf(root_intf, sizeof root_intf, "%d-0:1.0", udev->bus->busnum);
  program_root root;
  program_run run(root.env, "usb_sysfs_files", dev_name(&udev->dev), root_intf);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
}

// A program lowers the unit's per-command limit through its max_sectors
// file, and the disk's queue takes it: requests are cut to 64 sectors.
KTEST(usb_storage, a_program_lowers_the_sectors_per_command_of_a_stick) {
  stick_rig rig;
  KASSERT(rig.ready);
  scsi_device* sdev = __scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0);
  KASSERT(sdev != nullptr);
  program_root root;
  program_run run(root.env, "usb_storage_max_sectors", dev_name(&sdev->sdev_gendev));
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  blkdev_queue* q = rig.disk()->queue;
  KEXPECT_EQ(queue_max_hw_sectors(q), 64u);
  KEXPECT(q->limits.max_sectors <= 64u);
}

// A program reads a stick's host file under /proc/scsi/usb-storage: the
// device's strings, protocol, transport and its quirks in bit order, the
// same whole or in pieces, untouched by a write.
KTEST(usb_storage, a_program_reads_the_host_file_of_a_stick) {
  const struct {
    const char* quirks_param;
    const char* quirks_line;
  } cases[] = {{"", "\n"}, {"1d6b:0107:wrs", " SINGLE_LUN IGNORE_RESIDUE NO_WP_DETECT\n"}};
  // Cleared again however a case ends.
  struct quirks_cleared {
    ~quirks_cleared() { set_param("usb_storage.quirks", ""); }
  } cleared;
  for (const auto& c : cases) {
    KASSERT_EQ(set_param("usb_storage.quirks", c.quirks_param), 0);
    {
      stick_rig rig;
      KASSERT(rig.ready);
      u32 host_no = us_to_host(rig.storage())->host_no;
      char host[12], want[512];
      snprintf(host, sizeof host, "%u", host_no);
      snprintf(want, sizeof want,
               "   Host scsi%u: usb-storage\n"
               "       Vendor: Zelvo\n"
               "      Product: Sim Stick\n"
               "Serial Number: 0123456789AB\n"
               "     Protocol: Transparent SCSI\n"
               "    Transport: Bulk\n"
               "       Quirks:%s",
               host_no, c.quirks_line);
      program_root root;
      if (!get_fs_type("proc")) proc_root_init();
      program_run run(root.env, "usb_storage_proc", host);
      KEXPECT(run.ended);
      KEXPECT_EQ(run.status, 0);
      KEXPECT_STREQ(run.output(), want);
    }
  }
}

// A configuration change asked for where the device lock cannot be taken
// runs later from a work item; one overtaken by a direct change is dropped.
KTEST(usb_storage, a_deferred_configuration_change_runs_later_unless_overtaken) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  int queued = -1;
  run_in_thread([&] {
    usb_lock_device(udev);
    queued = usb_driver_set_configuration(udev, -1);
    usb_set_configuration(udev, 1);
    usb_unlock_device(udev);
  }, 200000, usb_tick);
  KEXPECT_EQ(queued, 0);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  KEXPECT(udev->actconfig != nullptr);
  run_in_thread([&] { queued = usb_driver_set_configuration(udev, -1); }, 200000, usb_tick);
  KEXPECT_EQ(queued, 0);
  KEXPECT(rig.wait_for([&] { return udev->actconfig == nullptr; }));
  KEXPECT(rig.disk() == nullptr);
}

// A reset a driver queues runs from the interface's work item and the
// disk works on; one still queued when the driver lets go is dropped.
KTEST(usb_storage, a_queued_reset_runs_later_and_goes_with_the_binding) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
  KASSERT(intf != nullptr);
  u64 mark = log_mark();
  run_in_thread([&] { usb_queue_reset_device(intf); }, 200000, usb_tick);
  KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "reset high-speed USB device number") != nullptr; }));
  u8 sector[512];
  KEXPECT_EQ(rig.read_sector(0, sector), 0);
  // Queued under the device lock, the reset cannot start before the
  // driver lets go; then it is dropped.
  usb_driver* driver = to_usb_driver(intf->dev.driver);
  mark = log_mark();
  run_in_thread([&] {
    usb_lock_device(rig.child());
    usb_queue_reset_device(intf);
    usb_driver_release_interface(driver, intf);
    usb_unlock_device(rig.child());
  }, 200000, usb_tick);
  KEXPECT(intf->dev.driver == nullptr);
  KEXPECT(!rig.wait_for([&] { return strstr(log_since(mark), "reset high-speed") != nullptr; }, 2000));
}

// A program removes the stick through its "remove" file: it is
// disconnected and stays away until it is plugged in again, when it comes
// back with a new address.
KTEST(usb_storage, a_program_removes_the_stick_until_it_is_replugged) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  int first = udev->devnum;
  char name[32], root_hub[16];
  snprintf(name, sizeof name, "%s", dev_name(&udev->dev));
  snprintf(root_hub, sizeof root_hub, "usb%d", udev->bus->busnum);
  u64 mark = log_mark();
  {
    program_root root;
    program_run run(root.env, "usb_remove_file", name, root_hub);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KEXPECT(rig.wait_for([&] { return rig.child() == nullptr; }));
  KEXPECT(strstr(log_since(mark), "USB disconnect, device number") != nullptr);
  {
    program_root root;
    program_run run(root.env, "usb_remove_file", name);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  // khubd, kicked again, leaves the port alone while the stick sits there.
  run_in_thread([&] { usb_kick_khubd(rig.hcd->self.root_hub); }, 1000, usb_tick);
  KEXPECT(!rig.wait_for([&] { return rig.child() != nullptr; }, 2000));
  zs_ktest_usb_unplug(0);
  char words[64];
  snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  KASSERT(rig.child() != nullptr);
  KEXPECT((rig.child()->devnum) != (first));
}

// The stick's "descriptors" file holds what its device file shows: the
// device descriptor and its configuration, readable from any offset.
KTEST(usb_storage, a_program_reads_the_descriptors_file) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  char minor[8];
  snprintf(minor, sizeof minor, "%d", (udev->bus->busnum - 1) * 128 + udev->devnum - 1);
  program_root root;
  program_run run(root.env, "usb_descriptors_file", dev_name(&udev->dev), minor);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
}

// The "quirks" list: the first entry naming the device replaces the flags
// its letters can select and keeps the others; a malformed entry names no
// device.
KTEST(usb_storage, the_quirks_list_replaces_the_selectable_flags_of_the_named_device) {
  constexpr u32 table = US_FL_SCM_MULT_TARG | US_FL_NOT_LOCKABLE;
  struct {
    const char* list;
    u32 flags;
  } cases[] = {
      {"", table},
      {"1d6b:0107:i", US_FL_SCM_MULT_TARG | US_FL_IGNORE_DEVICE},
      {"1D6B:0107:SrX", US_FL_SCM_MULT_TARG | US_FL_SINGLE_LUN | US_FL_IGNORE_RESIDUE},
      {"1d6b:0107:", US_FL_SCM_MULT_TARG},
      {"1d6b:0108:i,1d6b:107:cl", US_FL_SCM_MULT_TARG | US_FL_FIX_CAPACITY | US_FL_NOT_LOCKABLE},
      {"1d6b:0107:c,1d6b:0107:i", US_FL_SCM_MULT_TARG | US_FL_FIX_CAPACITY},
      {"abdehmnopw", table},
      {"1d6b:0107", table},
      {"1d6b0107:i", table},
      {"11d6b:0107:i", table},
      {":0107:i,1d6b::i", table},
  };
  for (const auto& c : cases) {
    u32 flags = usb_stor_quirks_from(c.list, 0x1d6b, 0x0107, table);
    if (flags != c.flags) printk(KERN_ERR "quirks \"%s\" gave %#x\n", c.list, flags);
    KEXPECT_EQ(flags, c.flags);
  }
  KEXPECT_EQ(usb_stor_quirks_from("1d6b:0107:abcdehilmnoprsw", 0x1d6b, 0x0107, 0),
             US_FL_SANE_SENSE | US_FL_BAD_SENSE | US_FL_FIX_CAPACITY | US_FL_NO_READ_DISC_INFO |
                 US_FL_NO_READ_CAPACITY_16 | US_FL_CAPACITY_HEURISTICS | US_FL_IGNORE_DEVICE | US_FL_NOT_LOCKABLE |
                 US_FL_MAX_SECTORS_64 | US_FL_INITIAL_READ10 | US_FL_CAPACITY_OK | US_FL_WRITE_CACHE |
                 US_FL_IGNORE_RESIDUE | US_FL_SINGLE_LUN | US_FL_NO_WP_DETECT);
}

// A stick the "quirks" parameter (written by a program) tells to ignore is
// refused at probe; the parameter is read again at the next probe.
KTEST(usb_storage, a_stick_the_quirks_parameter_ignores_is_refused) {
  if (!module_sysfs_initialized) KASSERT_EQ(param_sysfs_init(), 0);
  {
    program_root root;
    program_run run(root.env, "usb_storage_quirks", "0bc2:2300:p,1d6b:0107:i");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    u64 mark = log_mark();
    char words[64];
    snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "device ignored") != nullptr; }));
    usb_device* udev = rig.child();
    KASSERT(udev != nullptr);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KEXPECT(intf && !intf->dev.driver);
  }
  KASSERT_EQ(set_param("usb_storage.quirks", "1d6b:0107:s"), 0);
  {
    stick_rig rig;
    KEXPECT(rig.ready);
    KEXPECT(rig.storage() && rig.storage()->fflags == US_FL_SINGLE_LUN);
  }
  KEXPECT_EQ(set_param("usb_storage.quirks", ""), 0);
}

// A settling delay of one second while it lives; the other tests scan at once.
struct delay_of_one_second {
  delay_of_one_second() { usb_stor_delay_use = 1; }
  ~delay_of_one_second() { usb_stor_delay_use = 0; }
};

// The stick's probe has run to its end: the driver data is set early in
// the probe, the pending scan only once the host is added.
bool probed(const ehci_rig& rig) {
  us_data* us = rig.storage();
  return us && us_test(us, US_FLIDX_SCAN_PENDING);
}

// With delay_use set, a new stick is bound at once but its LUNs are
// scanned only after that many seconds.
KTEST(usb_storage, delay_use_holds_the_scan_of_a_new_stick) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  delay_of_one_second delay;
  char words[64];
  snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  bool bound = rig.wait_for([&] { return probed(rig); });
  u64 bound_at = jiffies;
  KASSERT(bound);
  KEXPECT(rig.disk() == nullptr);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  KEXPECT(jiffies - bound_at >= msecs_to_jiffies(900));
}

// The LUNs of a Bulk-Only stick are asked for when its delay is over, not
// at binding; a stick pulled out during the delay is never asked or
// scanned, and nothing of it runs afterwards.
KTEST(usb_storage, luns_are_asked_for_after_the_delay_and_not_after_an_unplug) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  delay_of_one_second delay;
  char words[64];
  snprintf(words, sizeof words, "size=%llu luns=2", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KASSERT(rig.wait_for([&] { return probed(rig); }));
  KEXPECT_EQ(us_to_host(rig.storage())->max_lun, 1u);
  KASSERT(rig.wait_for([&] { return rig.disk() != nullptr; }));
  const scsi_host* host = us_to_host(rig.storage());
  KEXPECT_EQ(host->max_lun, 2u);

  zs_ktest_usb_unplug(0);
  KASSERT(rig.wait_for([&] { return rig.child() == nullptr; }));
  KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
  KASSERT(rig.wait_for([&] { return rig.storage() != nullptr; }));
  u64 mark = log_mark();
  zs_ktest_usb_unplug(0);
  KASSERT(rig.wait_for([&] { return rig.child() == nullptr; }));
  u64 until = get_jiffies_64() + msecs_to_jiffies(1500);
  KEXPECT(rig.wait_for([&] { return get_jiffies_64() >= until; }));
  KEXPECT(strstr(log_since(mark), "Direct-Access") == nullptr);
  KEXPECT(rig.child() == nullptr);
}

// "companion" dedicates the root port to the companion controller: the
// stick leaves EHCI, and comes back when the port is given back.
KTEST(usb_storage, the_companion_file_moves_the_port_and_refuses_bad_ports) {
  stick_rig rig;
  KASSERT(rig.ready);
  device* dev = &rig.pdev->dev;
  device_attribute* a = &ehci_dev_attr_companion;
  char buf[64] = {};
  struct {
    const char* text;
    long result;
  } refused[] = {{"0", -ENOENT}, {"2", -ENOENT}, {"-2", -ENOENT}, {"port", -EINVAL}};
  for (const auto& c : refused) KEXPECT_EQ(a->store(dev, a, c.text, strlen(c.text)), c.result);
  KEXPECT_EQ(a->show(dev, a, buf), 0);
  u64 mark = log_mark();
  KEXPECT_EQ(a->store(dev, a, "1", 1), 1);
  KEXPECT(rig.wait_for([&] { return rig.child() == nullptr; }));
  KEXPECT(strstr(log_since(mark), "USB disconnect, device number") != nullptr);
  KEXPECT_EQ(a->show(dev, a, buf), 2);
  KEXPECT_STREQ(buf, "1\n");
  KEXPECT_EQ(a->store(dev, a, "-1", 2), 2);
  KEXPECT_EQ(a->show(dev, a, buf), 0);
  KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
}

// "uframe_periodic_max" takes 100 to 124 microseconds in any base, warns
// about anything but 100, and cannot go below what is already scheduled.
KTEST(usb_storage, uframe_periodic_max_takes_values_within_the_microframe) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  device* dev = &rig.pdev->dev;
  device_attribute* a = &ehci_dev_attr_uframe_periodic_max;
  char buf[16] = {};
  struct {
    const char* text;
    long result;
    const char* shows;
    const char* logged;
  } cases[] = {
      {"125", -EINVAL, "100\n", "rejecting invalid request for uframe_periodic_max=125"},
      {"99", -EINVAL, "100\n", "rejecting invalid request for uframe_periodic_max=99"},
      {"many", -EINVAL, "100\n", nullptr},
      {"110\n", 4, "110\n", "setting max periodic bandwidth to 88% (== 110 usec/uframe)"},
      {"0x64", 4, "100\n", "setting max periodic bandwidth to 80% (== 100 usec/uframe)"},
  };
  for (const auto& c : cases) {
    u64 mark = log_mark();
    KEXPECT_EQ(a->store(dev, a, c.text, strlen(c.text)), c.result);
    a->show(dev, a, buf);
    KEXPECT_STREQ(buf, c.shows);
    const char* log = log_since(mark);
    if (c.logged) KEXPECT(strstr(log, c.logged) != nullptr);
    KEXPECT_EQ(strstr(log, "non-standard") != nullptr, c.result > 0 && strcmp(c.shows, "100\n") != 0);
  }
  // 110 microseconds already scheduled in one frame: the budget may not
  // drop below them.
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  KEXPECT_EQ(a->store(dev, a, "124", 3), 3);
  // A QH starting in microframe 0; the terminated link keeps the
  // controller off it.
  ehci_qh_hw fake_hw = {};
  fake_hw.hw_next = EHCI_LIST_END;
  fake_hw.hw_info2 = 0x01;
  ehci_qh fake = {};
  fake.hw = &fake_hw;
  fake.usecs = 110;
  u32 saved = ehci->periodic[5];
  ehci->periodic[5] = EHCI_LIST_END | Q_TYPE_QH;
  ehci->pshadow[5].qh = &fake;
  u64 mark = log_mark();
  KEXPECT_EQ(a->store(dev, a, "100", 3), -EINVAL);
  KEXPECT(strstr(log_since(mark), "already allocated (110 > 100)") != nullptr);
  ehci->pshadow[5].ptr = nullptr;
  ehci->periodic[5] = saved;
  KEXPECT_EQ(a->store(dev, a, "100", 3), 3);
}

KTEST(usb_storage, over_current_takes_the_stick_away) {
  stick_rig rig;
  KASSERT(rig.ready);
  u64 mark = log_mark();
  zs_ktest_usb_over_current(0, 1);
  KEXPECT(rig.wait_for([&] { return rig.child() == nullptr; }));
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "over-current condition on port 1") != nullptr);
  KEXPECT(strstr(log, "USB disconnect, device number 2") != nullptr);
  zs_ktest_usb_over_current(0, 0);
}

// A bulk endpoint's QH stays on the async ring after its URB, so that the
// next command finds it linked; left unused, every QH is reaped and the
// schedule stops; the next command links its QH again.
KTEST(usb_storage, empty_queue_heads_stay_linked_a_while_then_are_reaped) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  u8 sector[512];
  KASSERT_EQ(rig.read_sector(0, sector), 0);
  auto* in_qh = static_cast<ehci_qh*>(udev->ep_in[1]->hcpriv);
  KASSERT(in_qh != nullptr);
  KEXPECT_EQ(in_qh->qh_state, QH_STATE_LINKED);
  KEXPECT(list_empty(&in_qh->urbs));
  KEXPECT(rig.wait_for([&] { return ehci->async_count == 0 && !(ehci->command & CMD_ASE); }));
  KEXPECT_EQ(in_qh->qh_state, QH_STATE_IDLE);
  KEXPECT_EQ(rig.read_sector(1, sector), 0);
  KEXPECT_EQ(in_qh->qh_state, QH_STATE_LINKED);
}

}  // namespace
}  // namespace zelvo::ktest
