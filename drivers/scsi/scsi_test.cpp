// The SCSI midlayer, disk driver and block pass-through on the software
// host: records and vocabularies, probing, I/O from a MIPS program, flush,
// recovery from time-outs and medium errors.
#include <zelvo/block_dev.h>
#include <zelvo/bottom_half.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "../../block/ktest_blk.h"
#include "ktest_scsi.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"
#include "scsi_ram_host.h"
#include "sd.h"

namespace zelvo::ktest {
namespace {

KTEST(scsi_core, vocabularies) {
  const u8 lun1[8] = {0, 1, 0, 0, 9, 9, 9, 9};
  const u8 lun4005[8] = {0x40, 0x05, 0, 0, 0, 0, 0, 0};
  KEXPECT_EQ(scsilun_to_int(lun1), 1u);
  KEXPECT_EQ(scsilun_to_int(lun4005), 0x4005u);
  u8 out[8];
  int_to_scsilun(0x12345678, out);
  KEXPECT_EQ(scsilun_to_int(out), 0x12345678u);

  struct { u8 cdb[8]; u32 len; } sizes[] = {
      {{0x12}, 6}, {{0x28}, 10}, {{0x5A}, 10}, {{0xA0}, 12}, {{0x88}, 16}, {{0x7F, 0, 0, 0, 0, 0, 0, 0x18}, 32}};
  for (auto& s : sizes) KEXPECT_EQ(scsi_command_size(s.cdb), s.len);

  struct { u8 version, format; s8 level; } levels[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 2, 3}, {5, 2, 6}};
  for (auto& l : levels) {
    u8 inq[4] = {0, 0, l.version, l.format};
    KEXPECT_EQ(scsi_level_from_inquiry(inq), l.level);
  }
}

KTEST(scsi_core, sense_parsing_stays_inside_the_buffer) {
  scsi_sense_hdr h;
  const u8 fixed[18] = {0xF0, 0, 0x03, 0, 0, 0x12, 0x34, 10, 0, 0, 0, 0, 0x11, 0x00};
  KASSERT(scsi_normalize_sense(fixed, sizeof fixed, &h));
  KEXPECT_EQ(h.sense_key, MEDIUM_ERROR);
  KEXPECT_EQ(h.asc, 0x11);
  u64 info = 0;
  KEXPECT(scsi_get_sense_info_fld(fixed, sizeof fixed, &info));
  KEXPECT_EQ(info, 0x1234u);
  // Cut after byte 12: the ASCQ is not read.
  KASSERT(scsi_normalize_sense(fixed, 13, &h));
  KEXPECT_EQ(h.asc, 0x11);
  KEXPECT_EQ(h.ascq, 0);
  const u8 desc[20] = {0x72, 0x05, 0x24, 0x01, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  KASSERT(scsi_normalize_sense(desc, sizeof desc, &h));
  KEXPECT_EQ(h.sense_key, ILLEGAL_REQUEST);
  KEXPECT_EQ(h.ascq, 1);
  KEXPECT(scsi_get_sense_info_fld(desc, sizeof desc, &info));
  KEXPECT_EQ(info, 0x42u);
  // A descriptor that claims more than the buffer holds is not found.
  KEXPECT(!scsi_get_sense_info_fld(desc, 15, &info));
  const u8 junk[2] = {0x12, 0x34};
  KEXPECT(!scsi_normalize_sense(junk, sizeof junk, &h));
  KEXPECT(!scsi_normalize_sense(nullptr, 0, &h));
}

// A command's sense is read from its own 96-byte buffer; a command without
// one has no valid sense and leaves no stale header behind.
KTEST(scsi_core, a_commands_sense_is_normalised_from_its_buffer) {
  struct {
    u8 head[4];
    u8 at12, at13;
    bool has_buffer, valid;
    u8 key, asc, ascq, response_code;
  } rows[] = {
      {{0x70, 0, 0x03, 0}, 0x11, 0x05, true, true, MEDIUM_ERROR, 0x11, 0x05, 0x70},
      {{0x72, 0x05, 0x24, 0x01}, 0x99, 0x99, true, true, ILLEGAL_REQUEST, 0x24, 0x01, 0x72},
      {{0x12, 0x34, 0x56, 0x78}, 0, 0, true, false, 0, 0, 0, 0x12},
      {{}, 0, 0, false, false, 0, 0, 0, 0},
  };
  for (auto& r : rows) {
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    memcpy(sense, r.head, sizeof r.head);
    sense[7] = 0xF4;  // claims more than the buffer holds
    sense[12] = r.at12;
    sense[13] = r.at13;
    scsi_cmnd cmd{};
    cmd.sense_buffer = r.has_buffer ? sense : nullptr;
    scsi_sense_hdr h;
    memset(&h, 0xEE, sizeof h);
    KEXPECT_EQ(scsi_command_normalize_sense(&cmd, &h), r.valid);
    KEXPECT_EQ(h.response_code, r.response_code);
    KEXPECT_EQ(h.sense_key, r.key);
    KEXPECT_EQ(h.asc, r.asc);
    KEXPECT_EQ(h.ascq, r.ascq);
  }
}

KTEST(scsi_core, state_machines) {
  scsi_device sdev{};
  struct { scsi_device_state from, to; int result; } steps[] = {
      {SDEV_CREATED, SDEV_CREATED, 0},          {SDEV_CREATED, SDEV_RUNNING, 0},
      {SDEV_CREATED_BLOCK, SDEV_RUNNING, -EINVAL}, {SDEV_CREATED_BLOCK, SDEV_CREATED, 0},
      {SDEV_OFFLINE, SDEV_RUNNING, 0},          {SDEV_DEL, SDEV_RUNNING, -EINVAL},
      {SDEV_RUNNING, SDEV_QUIESCE, 0},          {SDEV_CANCEL, SDEV_OFFLINE, -EINVAL},
  };
  for (auto& s : steps) {
    sdev.sdev_state = s.from;
    KEXPECT_EQ(scsi_device_set_state(&sdev, s.to), s.result);
    KEXPECT_EQ(sdev.sdev_state, s.result ? s.from : s.to);
  }
  scsi_host shost{};
  struct { scsi_host_state from, to; int result; } host_steps[] = {
      {SHOST_CREATED, SHOST_RUNNING, 0}, {SHOST_RUNNING, SHOST_RECOVERY, 0}, {SHOST_RECOVERY, SHOST_DEL, -EINVAL},
      {SHOST_CANCEL_RECOVERY, SHOST_DEL_RECOVERY, 0}, {SHOST_DEL, SHOST_RUNNING, -EINVAL}};
  for (auto& s : host_steps) {
    shost.shost_state = s.from;
    KEXPECT_EQ(scsi_host_set_state(&shost, s.to), s.result);
  }
  static const scsi_host_template blank = {.name = "blank", .can_queue = 1};
  scsi_host* h = scsi_host_alloc(&blank, 0);
  KEXPECT_EQ(h->max_sectors, 1024);
  KEXPECT_EQ(h->dma_boundary, 0xFFFFFFFFu);
  KEXPECT_EQ(h->max_host_blocked, 7u);
  scsi_host_put(h);
}

KTEST(scsi_core, disk_names) {
  struct { u32 index; const char* name; } names[] = {{0, "sda"}, {25, "sdz"}, {26, "sdaa"}, {701, "sdzz"}, {702, "sdaaa"}};
  for (auto& n : names) {
    char buf[8];
    KEXPECT_EQ(sd_format_disk_name("sd", n.index, buf, sizeof buf), 0);
    KEXPECT_STREQ(buf, n.name);
  }
  char small[4];
  KEXPECT_EQ(sd_format_disk_name("sd", 26, small, sizeof small), -EINVAL);
}

KTEST(scsi_disk, probe_finds_the_disk_and_its_properties) {
  u64 mark = log_mark();
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  KASSERT(sdev != nullptr);
  KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
  KEXPECT_EQ(sdev->type, TYPE_DISK);
  KEXPECT_EQ(sdev->scsi_level, SCSI_SPC_3);
  KEXPECT(!memcmp(sdev->vendor, "ZELVO   ", 8));
  // Only 0:0:0 answers; the host's own id is never probed.
  KEXPECT(__scsi_device_lookup(host.rh->shost, 0, 1, 0) == nullptr);
  gendisk* disk = host.disk();
  KEXPECT_STREQ(disk->disk_name, "sda");
  KEXPECT_EQ(get_capacity(disk), u64(DISK_SECTORS));
  KEXPECT_EQ(sdev->request_queue->flush_flags, IOF_FLUSH | IOF_FUA);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "[sda] Write cache: enabled, read cache: enabled, supports DPO and FUA") != nullptr);
  KEXPECT(strstr(log, "[sda] Attached SCSI disk") != nullptr);
  KEXPECT(strstr(log, "[sda] 4096 512-byte logical blocks: (2.09 MB/2.00 MiB)") != nullptr);
  KEXPECT(strstr(log, "[sda] Write Protect is off") != nullptr);
}

// Removing the unit takes its disk away; probing its address again brings
// a new one.
// Units newer than SPC-2 on a host of 16-byte CDBs are asked READ
// CAPACITY(16) first and fall back to the 10-byte form when it fails;
// others, and units marked for it, are asked the 10-byte form only.
KTEST(scsi_disk, capacity_is_asked_in_the_form_the_unit_calls_for) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  static const struct {
    const char* name;
    s8 level;
    u16 max_cmd_len;
    bool rc10_first, no_rc16, refused;
    u32 rc16, rc10;
  } cases[] = {
      {"SPC-3", SCSI_SPC_3, 16, false, false, false, 1, 0},
      {"SPC-3, refused", SCSI_SPC_3, 16, false, false, true, 1, 1},
      {"SPC-3, 10 first", SCSI_SPC_3, 16, true, false, false, 0, 1},
      {"SPC-3, never 16", SCSI_SPC_3, 16, false, true, false, 0, 1},
      {"SPC-3, short CDBs", SCSI_SPC_3, 12, false, false, false, 0, 1},
      {"SPC-2", SCSI_SPC_2, 16, false, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    sdev->scsi_level = c.level;
    sdev->host->max_cmd_len = c.max_cmd_len;
    sdev->try_rc_10_first = c.rc10_first;
    sdev->no_read_capacity_16 = c.no_rc16;
    host.rh->refuse_read_capacity_16 = c.refused;
    host.rh->nr_read_capacity_10 = host.rh->nr_read_capacity_16 = 0;
    run_in_thread([&] { sd_revalidate_disk(host.disk()); }, 1000000, tick_once);
    bool ok = KEXPECT_EQ(host.rh->nr_read_capacity_16, c.rc16);
    ok = KEXPECT_EQ(host.rh->nr_read_capacity_10, c.rc10) && ok;
    ok = KEXPECT_EQ(scsi_disk_of(sdev)->capacity, u64(DISK_SECTORS)) && ok;
    if (!ok) KEXPECT_STREQ(c.name, "");
  }
  sdev->host->max_cmd_len = 16;
}

KTEST(scsi_disk, removal_and_rescan_of_the_unit) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  int partno = 0;
  gendisk* found = get_gendisk(MKDEV(SCSI_DISK0_MAJOR, 0), &partno);
  KEXPECT(found == host.disk());
  if (found) put_disk(found);
  run_in_thread([&] { scsi_remove_device(host.sdev()); }, 1000000, tick_once);
  KEXPECT(host.sdev() == nullptr);
  found = get_gendisk(MKDEV(SCSI_DISK0_MAJOR, 0), &partno);
  KEXPECT(found == nullptr);
  if (found) put_disk(found);
  int ret = -1;
  run_in_thread(
      [&] {
        ret = scsi_scan_host_selected(host.rh->shost, 0, 0, 0);
        async_synchronize_full();
      },
      1000000, tick_once);
  KEXPECT_EQ(ret, 0);
  KASSERT(host.sdev() != nullptr);
  KEXPECT_STREQ(host.disk()->disk_name, "sda");
  KEXPECT_EQ(get_capacity(host.disk()), u64(DISK_SECTORS));
  // Addresses outside the host or its own id are refused; empty ones are not errors.
  KEXPECT_EQ(scsi_scan_host_selected(host.rh->shost, 1, 0, 0), -EINVAL);
  KEXPECT_EQ(scsi_scan_host_selected(host.rh->shost, 0, 7, 0), -EINVAL);
  run_in_thread([&] { ret = scsi_scan_host_selected(host.rh->shost, 0, 3, 0); }, 1000000, tick_once);
  KEXPECT_EQ(ret, 0);
  KEXPECT(__scsi_device_lookup(host.rh->shost, 0, 3, 0) == nullptr);
}

// Suspend writes the cache out and stops a managed disk; resume starts it;
// an offline unit is not sent anything.
KTEST(scsi_disk, suspend_and_resume) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  // Every way to sleep or wake goes the same way through the driver's table.
  KASSERT(sdev->driver != nullptr && sdev->driver->pm != nullptr);
  const dev_pm_ops* pm = sdev->driver->pm;
  KEXPECT(pm->suspend == sd_suspend && pm->poweroff == sd_suspend && pm->runtime_suspend == sd_suspend);
  KEXPECT(pm->resume == sd_resume && pm->restore == sd_resume && pm->runtime_resume == sd_resume);
  struct {
    bool managed, offline;
    int suspended, resumed;
    u32 syncs;
    u8 last_opcode;
    const char* line;
  } rows[] = {
      {false, false, 0, 0, 1, SYNCHRONIZE_CACHE, "[sda] Synchronizing SCSI cache"},
      {true, false, 0, 0, 1, START_STOP, "[sda] Stopping disk"},
      {true, false, 0, 0, 1, START_STOP, "[sda] Starting disk"},
      {true, true, -ENODEV, -ENODEV, 0, 0, "[sda] Synchronizing SCSI cache"},
  };
  for (auto& r : rows) {
    sdev->manage_start_stop = r.managed;
    host.rh->nr_sync_cache = 0;
    host.rh->last_opcode = 0;
    if (r.offline) scsi_device_set_state(sdev, SDEV_OFFLINE);
    int suspended = 1, resumed = 1;
    u64 mark = log_mark();
    run_in_thread(
        [&] {
          suspended = pm->suspend(&sdev->sdev_gendev);
          resumed = pm->resume(&sdev->sdev_gendev);
        },
        1000000, tick_once);
    KEXPECT_EQ(suspended, r.suspended);
    KEXPECT_EQ(resumed, r.resumed);
    KEXPECT_EQ(host.rh->nr_sync_cache, r.syncs);
    if (!r.offline) KEXPECT_EQ(host.rh->last_opcode, r.last_opcode);
    const char* log = log_since(mark);
    if (!strstr(log, r.line)) KEXPECT_STREQ(log, r.line);
    if (r.offline) scsi_device_set_state(sdev, SDEV_RUNNING);
  }
}

// The generic device's node number and the disk's class device follow the unit.
KTEST(scsi_disk, class_devices_follow_the_unit) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  device* sg = class_find_device_by_devt(sg_sysfs_class, MKDEV(21, 0));
  KEXPECT(sg != nullptr);
  if (sg) {
    KEXPECT_STREQ(dev_name(sg), "sg0");
    put_device(sg);
  }
  KASSERT(scsi_disk_of(host.sdev())->dev != nullptr);
  KEXPECT_STREQ(dev_name(scsi_disk_of(host.sdev())->dev), host.sdev()->name);
  run_in_thread([&] { scsi_remove_device(host.sdev()); }, 1000000, tick_once);
  sg = class_find_device_by_devt(sg_sysfs_class, MKDEV(21, 0));
  KEXPECT(sg == nullptr);
  if (sg) put_device(sg);
}

// A disk reference holds the record and the unit through the unit's
// removal: the gendisk still leads to the record until the reference goes,
// but no new reference is given for a unit that is deleted or unbound, and
// sleeping or waking an unbound unit sends nothing.
KTEST(scsi_disk, references_keep_the_disk_past_its_units_removal) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  gendisk* disk = get_disk(host.disk());
  scsi_disk* held = nullptr;
  scsi_disk* again = nullptr;
  run_in_thread([&] {
    held = scsi_disk_get_from_dev(sdev);
    again = scsi_disk_get(disk);
    if (again) scsi_disk_put(again);
  }, 1000000, tick_once);
  KASSERT(held != nullptr);
  KEXPECT(held == scsi_disk_of(sdev) && again == held);
  run_in_thread([&] { scsi_remove_device(sdev); }, 1000000, tick_once);
  KEXPECT(disk->private_data == held);
  KEXPECT(held->device == sdev);
  KEXPECT_EQ(sdev->sdev_state, SDEV_DEL);
  u32 commands = host.rh->nr_commands;
  int slept = -1;
  run_in_thread([&] {
    again = scsi_disk_get(disk);
    slept = sd_suspend(&sdev->sdev_gendev);
  }, 1000000, tick_once);
  KEXPECT(again == nullptr);
  KEXPECT_EQ(slept, 0);
  KEXPECT_EQ(host.rh->nr_commands, commands);
  run_in_thread([&] { scsi_disk_put(held); }, 1000000, tick_once);
  KEXPECT(disk->private_data == nullptr);
  put_disk(disk);
}

// A unit that goes while its disk is open: opens and ioctls are refused,
// a disk arriving meanwhile gets another name, and the last close frees
// what is left, the name with it.
KTEST(scsi_disk, removal_while_the_disk_is_open) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  gendisk* disk = get_disk(host.disk());
  char name[DISK_NAME_LEN];
  strcpy(name, disk->disk_name);
  disk_bdev bd(disk);
  KEXPECT_EQ(disk->fops->open(&bd.bdev, BLK_FMODE_READ), 0);
  run_in_thread([&] { scsi_remove_device(host.sdev()); }, 1000000, tick_once);
  KEXPECT_EQ(disk->fops->open(&bd.bdev, BLK_FMODE_READ), -ENXIO);
  KEXPECT_EQ(disk->fops->ioctl(&bd.bdev, BLK_FMODE_READ, SGIOC_GET_VERSION, 0), -ENXIO);
  {
    ram_host meanwhile;
    KASSERT(meanwhile.rh != nullptr);
    KEXPECT(strcmp(meanwhile.disk()->disk_name, name) != 0);
  }
  run_in_thread([&] { disk->fops->release(disk, BLK_FMODE_READ); }, 1000000, tick_once);
  KEXPECT(disk->private_data == nullptr);
  put_disk(disk);
  ram_host after;
  KASSERT(after.rh != nullptr);
  KEXPECT_STREQ(after.disk()->disk_name, name);
}

// A removable disk: opens lock the medium in and the last close frees it;
// a medium taken out is noticed at the next open, which then fails unless
// it asked not to block; a medium put back is read again.
KTEST(scsi_disk, a_removable_disk_follows_its_medium) {
  ram_host host(DISK_SECTORS, true);
  KASSERT(host.rh != nullptr);
  gendisk* disk = host.disk();
  KEXPECT(disk->flags & GENHD_FL_REMOVABLE);
  auto open_close = [&](u32 mode, bool then_check_lock = false) {
    int rc = 0;
    run_in_thread([&] {
      block_device* bdev = bdget_disk(disk, 0);
      rc = blkdev_get(bdev, mode, nullptr);
      if (rc) return;
      if (then_check_lock) KEXPECT(host.rh->locked);
      blkdev_put(bdev, mode);
    }, 1000000, tick_once);
    return rc;
  };
  KEXPECT_EQ(open_close(BLK_FMODE_READ, true), 0);
  KEXPECT(!host.rh->locked);
  KEXPECT(host.rh->nr_lock_changes >= 2u);
  struct {
    bool no_medium;
    u32 mode;
    int rc;
    u64 capacity;
  } steps[] = {
      {true, BLK_FMODE_READ, -ENOMEDIUM, 0},
      {true, BLK_FMODE_READ, -ENOMEDIUM, 0},  // still out: no change reported, still refused
      {true, BLK_FMODE_READ | BLK_FMODE_NDELAY, 0, 0},
      {false, BLK_FMODE_READ, 0, DISK_SECTORS},
  };
  for (auto& s : steps) {
    host.rh->no_medium = s.no_medium;
    KEXPECT_EQ(open_close(s.mode), s.rc);
    KEXPECT_EQ(get_capacity(disk), s.capacity);
  }
  // The medium-change event the block layer reads is one-shot.
  host.rh->no_medium = true;
  u32 first = 0, second = 0;
  run_in_thread([&] {
    first = disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE);
    second = disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE);
  }, 1000000, tick_once);
  KEXPECT_EQ(first, DISK_EVENT_MEDIA_CHANGE);
  KEXPECT_EQ(second, 0u);
  host.rh->no_medium = false;
}

// scsi_mod.scan: background scans publish their units host by host in the
// order they were started; "none" finds nothing and refuses additions.
KTEST(scsi_scan, background_scans_and_no_scans) {
  strlcpy(scsi_scan_type, "async", sizeof scsi_scan_type);
  {
    ram_host first, second;
    KASSERT(first.rh != nullptr && second.rh != nullptr);
    run_in_thread([] { scsi_complete_async_scans(); }, 1000000, tick_once);
    KASSERT(first.sdev() != nullptr && second.sdev() != nullptr);
    KEXPECT_EQ(first.sdev()->sdev_state, SDEV_RUNNING);
    const char* a = first.disk()->disk_name;
    const char* b = second.disk()->disk_name;
    if (strlen(a) != strlen(b) || strcmp(a, b) >= 0) KEXPECT_STREQ(a, b);
  }
  strlcpy(scsi_scan_type, "none", sizeof scsi_scan_type);
  {
    ram_host host;
    KASSERT(host.rh != nullptr);
    KEXPECT(host.sdev() == nullptr);
    scsi_device* added = nullptr;
    run_in_thread([&] { added = __scsi_add_device(host.rh->shost, 0, 0, 0, nullptr); }, 1000000, tick_once);
    KEXPECT_EQ(PTR_ERR(added), -ENODEV);
  }
  strlcpy(scsi_scan_type, "sync", sizeof scsi_scan_type);
}

KTEST(scsi_disk, a_program_reads_writes_and_sends_commands) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  char sectors[16];
  snprintf(sectors, sizeof sectors, "%u", DISK_SECTORS);
  u64 mark = log_mark();
  exec_env env;
  program_run run(env, "scsi_disk_io", sectors);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  u8 medium[8192];
  scsi_ram_host_read(host.rh, 4096, medium, sizeof medium);
  KEXPECT(medium[0] == 0x5A && medium[8191] == 0x5A);
  scsi_ram_host_read(host.rh, 65536, medium, 4096);
  KEXPECT(medium[0] == 0xC3 && medium[4095] == 0xC3);
}

// A program that set O_ASYNC on its descriptor is sent SIGIO when a reply
// is ready, and none once it cleared the flag.
KTEST(scsi_generic, a_program_is_told_of_replies_by_sigio) {
  static bool fasync_up;
  if (!fasync_up) fcntl_init();
  fasync_up = true;
  ram_host host;
  KASSERT(host.rh != nullptr);
  exec_env env;
  program_run run(env, "sg_generic", "512");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
}

KTEST(scsi_generic, a_program_uses_sg0) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  u64 mark = log_mark();
  exec_env env;
  program_run run(env, "sg_generic");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  u8 block[512];
  scsi_ram_host_read(host.rh, 100 * 512, block, sizeof block);
  KEXPECT(block[0] == 0xA7 && block[511] == 0xA7);
}

// A program sees a command that outlived its time limit as timed out.
KTEST(scsi_generic, a_program_sees_a_command_past_its_limit_time_out) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  host.rh->busy_status_left = -1;
  exec_env env;
  program_run run(env, "sg_generic", "64");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  host.rh->busy_status_left = 0;
}

// With debugging on, sg logs the sense of a command that failed with a
// check condition, here a medium error.
KTEST(scsi_generic, debugging_logs_the_sense_of_a_failed_command) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  host.rh->medium_error_lba = 20;
  u64 mark = log_mark();
  exec_env env;
  program_run run(env, "sg_generic", "128");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  const char* log = log_since(mark);
  bool logged = KEXPECT(strstr(log, "sg_cmd_done: Sense Key : 0x3 [current] \n") != nullptr) &&
                KEXPECT(strstr(log, "sg_cmd_done: ASC=0x11 ASCQ=0x0\n") != nullptr);
  if (!logged) KEXPECT_STREQ(log, "");
}

// The old ioctls that start, test and stop the unit send their commands,
// each with a warning that the program should use SG_IO.
KTEST(scsi_generic, old_unit_ioctls_send_their_commands_with_a_warning) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  u32 starts = host.rh->nr_start_stop, commands = host.rh->nr_commands;
  u64 mark = log_mark();
  exec_env env;
  program_run run(env, "sg_generic", "256");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(host.rh->nr_start_stop, starts + 1);
  KEXPECT_EQ(host.rh->nr_commands, commands + 3);
  KEXPECT_EQ(host.rh->last_opcode, START_STOP);
  KEXPECT_EQ(host.rh->last_cdb[4], 0);
  const char* log = log_since(mark);
  const char* warning = "program sg_generic is using a deprecated SCSI ioctl, please convert it to SG_IO\n";
  const char* first = strstr(log, warning);
  bool three = first && (first = strstr(first + 1, warning)) && strstr(first + 1, warning);
  if (!KEXPECT(three)) KEXPECT_STREQ(log, "");
}

// Locking a removable unit's medium: a unit that refuses the command is
// no longer lockable and is not asked again; a unit attention marks the
// medium changed and counts as done.
KTEST(scsi_disk, medium_lock_answers_are_judged_by_their_sense) {
  ram_host host(DISK_SECTORS, true);
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  static const struct {
    bool refuse, attention;
    bool failed, lockable, changed;
  } cases[] = {
      {false, true, false, true, true},
      {true, false, true, false, false},
  };
  for (const auto& c : cases) {
    host.rh->refuse_lock = c.refuse;
    host.rh->unit_attention = c.attention;
    sdev->changed = 0;
    int result = 0;
    run_in_thread([&] { result = scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT); }, 1000000, tick_once);
    KEXPECT_EQ(result != 0, c.failed);
    KEXPECT_EQ(static_cast<bool>(sdev->lockable), c.lockable);
    KEXPECT_EQ(static_cast<bool>(sdev->changed), c.changed);
  }
  u32 commands = host.rh->nr_commands;
  int result = 1;
  run_in_thread([&] { result = scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT); }, 1000000, tick_once);
  KEXPECT_EQ(result, 0);
  KEXPECT_EQ(host.rh->nr_commands, commands);
  host.rh->refuse_lock = false;
}

// A bio of page-sized pieces read or written at sector.
struct io {
  blk_test::bio_result res[4];
  page* pages[4] = {};
  void submit(gendisk* disk, u32 rw, u64 sector, int n, block_device* bdev) {
    blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < n; ++i) {
      pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
      bio* b = bio_alloc(GFP_KERNEL, 1);
      b->bi_bdev = bdev;
      b->bi_sector = sector + i * 8;
      b->bi_end_io = blk_test::record_end_io;
      b->bi_private = &res[i];
      bio_add_page(b, pages[i], PAGE_SIZE, 0);
      submit_bio(rw, b);
    }
    blk_finish_plug(&plug);
    (void)disk;
  }
  ~io() {
    for (page* pg : pages) {
      if (pg) __free_pages(pg, 0);
    }
  }
};


KTEST(scsi_disk, a_flush_arrives_as_synchronize_cache) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  blk_test::bio_result res;
  run_in_thread([&] {
    bio* b = bio_alloc(GFP_KERNEL, 0);
    b->bi_bdev = &bd.bdev;
    b->bi_end_io = blk_test::record_end_io;
    b->bi_private = &res;
    submit_bio(WRITE_FLUSH, b);
    driver_wait([&] { return res.calls > 0; });
  }, 1000000, tick_once);
  KEXPECT_EQ(res.calls, 1);
  KEXPECT_EQ(res.error, 0);
  KEXPECT_EQ(host.rh->nr_sync_cache, 1u);
  KEXPECT_EQ(host.rh->last_opcode, SYNCHRONIZE_CACHE);
}

KTEST(scsi_disk, a_medium_error_fails_only_from_the_bad_block) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  host.rh->medium_error_lba = 20;  // inside the third page of the read
  u64 mark = log_mark();
  io r;
  run_in_thread([&] {
    r.submit(host.disk(), READ, 0, 4, &bd.bdev);
    driver_wait([&] { return r.res[0].calls && r.res[1].calls && r.res[2].calls && r.res[3].calls; });
  }, 1000000, tick_once);
  KEXPECT_EQ(r.res[0].error, 0);
  KEXPECT_EQ(r.res[1].error, 0);
  KEXPECT(r.res[2].error != 0);
  KEXPECT(r.res[3].error != 0);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "[sda]  Sense Key : 0x3 [current]") != nullptr);
  KEXPECT(strstr(log, "[sda]  ASC=0x11 ASCQ=0x0") != nullptr);
  KEXPECT(strstr(log, "\nInfo fld=0x14\n") != nullptr);
  KEXPECT(strstr(log, ": [sda]  Result: hostbyte=0x00 driverbyte=0x08\n") != nullptr);
  KEXPECT(strstr(log, ": [sda] CDB: cdb[0]=0x28: 28 00 00 00 00 ") != nullptr);
  // The unit stays in service for blocks before the bad one.
  KEXPECT_EQ(host.sdev()->sdev_state, SDEV_RUNNING);
}

// A fixed disk's unit attention is retried at once, but only within the
// command's retries: a unit that answers nothing else fails the read
// after the first try and SD_MAX_RETRIES more, and serves again later.
KTEST(scsi_disk, a_unit_attention_without_end_fails_after_the_retries) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  host.rh->unit_attention_left = -1;
  u32 before = host.rh->nr_commands;
  u64 mark = log_mark();
  io r;
  KEXPECT(run_in_thread([&] {
    r.submit(host.disk(), READ, 0, 1, &bd.bdev);
    driver_wait([&] { return r.res[0].calls > 0; });
  }, 1000000, tick_once));
  KEXPECT_EQ(r.res[0].error, -EIO);
  KEXPECT_EQ(host.rh->nr_commands - before, 1u + SD_MAX_RETRIES);
  KEXPECT(strstr(log_since(mark), "[sda]  Sense Key : 0x6 [current]") != nullptr);
  host.rh->unit_attention_left = 0;
  io again;
  run_in_thread([&] {
    again.submit(host.disk(), READ, 0, 1, &bd.bdev);
    driver_wait([&] { return again.res[0].calls > 0; });
  }, 1000000, tick_once);
  KEXPECT_EQ(again.res[0].error, 0);
  KEXPECT_EQ(host.sdev()->sdev_state, SDEV_RUNNING);
}

KTEST(scsi_queue, a_unit_of_depth_one_takes_one_command_at_a_time) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  scsi_adjust_queue_depth(host.sdev(), 0, 1);
  host.rh->hold = true;
  single_read a, b;
  u32 held_with_two_queued = 0;
  run_in_thread([&] {
    a.submit(&bd.bdev, 0);
    b.submit(&bd.bdev, 1024);
    driver_wait([&] { return host.rh->nr_held > 0; });
    for (int i = 0; i < 50; ++i) schedule_timeout_uninterruptible(1);
    held_with_two_queued = host.rh->nr_held;
    scsi_ram_host_release(host.rh);
    driver_wait([&] { return host.rh->nr_held > 0; });
    scsi_ram_host_release(host.rh);
    driver_wait([&] { return a.res.calls && b.res.calls; });
  }, 1000000, tick_once);
  KEXPECT_EQ(held_with_two_queued, 1u);
  KEXPECT_EQ(a.res.error, 0);
  KEXPECT_EQ(b.res.error, 0);
}

// Depth and tagging of a unit; a depth below one changes nothing and an
// unknown tag type turns tagging off.
KTEST(scsi_queue, depth_and_tagging_follow_the_adjustment) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  static const struct {
    int tagged, tags;
    u16 depth;
    bool simple, ordered;
  } cases[] = {
      {MSG_ORDERED_TAG, 8, 8, true, true}, {MSG_SIMPLE_TAG, 4, 4, true, false}, {0, 0, 4, true, false},
      {MSG_ORDERED_TAG, -1, 4, true, false}, {0, 2, 2, false, false},         {0x21, 3, 3, false, false},
  };
  for (const auto& c : cases) {
    scsi_adjust_queue_depth(sdev, c.tagged, c.tags);
    KEXPECT_EQ(sdev->queue_depth, c.depth);
    KEXPECT_EQ(bool(sdev->simple_tags), c.simple);
    KEXPECT_EQ(bool(sdev->ordered_tags), c.ordered);
  }
}

KTEST(scsi_queue, a_busy_host_is_offered_the_command_after_its_countdown) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  host.rh->busy_left = 1;
  single_read r;
  run_in_thread([&] {
    r.submit(&bd.bdev, 0);
    driver_wait([&] { return r.res.calls > 0; });
  }, 1000000, tick_once);
  KEXPECT_EQ(r.res.error, 0);
  // Seven admission attempts: the first ones at once (the requeue work and
  // the queue's own rerun), the others 3 jiffies apart.
  u32 waited = host.rh->accepted_at - host.rh->busy_at;
  KEXPECT(waited >= 12 && waited <= 18);
  KEXPECT_EQ(host.rh->shost->host_blocked, 0u);
}

KTEST(scsi_queue, a_quiesced_unit_serves_only_internal_commands) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  scsi_device* sdev = host.sdev();
  single_read r;
  int quiesce = -1, tur = -1, done_while_quiesced = -1;
  run_in_thread([&] {
    quiesce = scsi_device_quiesce(sdev);
    r.submit(&bd.bdev, 0);
    for (int i = 0; i < 30; ++i) schedule_timeout_uninterruptible(1);
    tur = scsi_test_unit_ready(sdev, 10 * HZ, 1, nullptr);
    done_while_quiesced = r.res.calls;
    scsi_device_resume(sdev);
    driver_wait([&] { return r.res.calls > 0; });
  }, 1000000, tick_once);
  KEXPECT_EQ(quiesce, 0);
  KEXPECT_EQ(tur, 0);
  KEXPECT_EQ(done_while_quiesced, 0);
  KEXPECT_EQ(r.res.calls, 1);
  KEXPECT_EQ(r.res.error, 0);
  KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
}

KTEST(scsi_recovery, one_time_out_is_retried_after_abort) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  blk_queue_rq_timeout(host.sdev()->request_queue, 2 * HZ);
  host.rh->timeouts_left = 1;
  scsi_ram_host_write(host.rh, 0, "label", 5);
  io r;
  run_in_thread([&] {
    r.submit(host.disk(), READ, 0, 1, &bd.bdev);
    driver_wait([&] { return r.res[0].calls > 0; });
  }, 1000000, tick_once);
  KEXPECT_EQ(r.res[0].error, 0);
  KEXPECT(!memcmp(page_address(r.pages[0]), "label", 5));
  KEXPECT_EQ(host.rh->nr_aborts, 1u);
  KEXPECT_EQ(host.sdev()->sdev_state, SDEV_RUNNING);
  KEXPECT_EQ(host.rh->shost->shost_state, SHOST_RUNNING);
}

KTEST(scsi_recovery, repeated_time_outs_take_the_disk_offline) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  blk_queue_rq_timeout(host.sdev()->request_queue, 2 * HZ);
  host.rh->timeouts_left = -1;
  u64 mark = log_mark();
  io r, again;
  bool finished = run_in_thread([&] {
    r.submit(host.disk(), READ, 0, 1, &bd.bdev);
    driver_wait([&] { return r.res[0].calls > 0; });
    again.submit(host.disk(), READ, 8, 1, &bd.bdev);
    driver_wait([&] { return again.res[0].calls > 0; });
  }, 1000000, tick_once);
  KEXPECT(finished);
  KEXPECT_EQ(r.res[0].error, -EIO);
  KEXPECT_EQ(again.res[0].error, -EIO);
  KEXPECT_EQ(host.sdev()->sdev_state, SDEV_OFFLINE);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "Medium access timeout failure. Offlining disk!") != nullptr);
  KEXPECT(strstr(log, "rejecting I/O to offline device") != nullptr);
  // The host error is logged with the result and the command.
  KEXPECT(strstr(log, ": [sda]  Result: hostbyte=0x03 driverbyte=0x00\n") != nullptr);
  KEXPECT(strstr(log, ": [sda] CDB: cdb[0]=0x28: 28 00 00 00 00 00 00 00 08 00\n") != nullptr);
  if (!strstr(log, "hostbyte=0x03")) KEXPECT_STREQ(log, "");
}

// An attribute of the unit's device on the bus: the text read (write
// null) or the result of writing text; "<none>" names a missing file.
struct sdev_files {
  char text[PAGE_SIZE];
  device* dev;
  explicit sdev_files(const scsi_device* sdev) : dev(bus_find_device_by_name(&scsi_bus_type, nullptr, sdev->name)) {}
  ~sdev_files() {
    if (dev) put_device(dev);
  }
  const char* read(const char* name) {
    device_attribute* attr = dev ? device_find_attribute(dev, name) : nullptr;
    strcpy(text, "<none>");
    if (attr && attr->show) {
      long n = attr->show(dev, attr, text);
      if (n < 0) snprintf(text, sizeof text, "%ld", n);
      else text[n] = '\0';
    }
    return text;
  }
  long write(const char* name, const char* value) {
    device_attribute* attr = dev ? device_find_attribute(dev, name) : nullptr;
    if (!attr || !attr->store) return -ENOENT;
    return attr->store(dev, attr, value, strlen(value));
  }
};

KTEST(scsi_sysfs, the_unit_and_its_files_on_the_bus) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  sdev_files files(sdev);
  KASSERT(files.dev != nullptr);
  KEXPECT(scsi_is_sdev_device(files.dev));
  KEXPECT_EQ(scsi_bus_match(files.dev, nullptr), 1);
  struct { const char* name; const char* text; } reads[] = {
      {"type", "0\n"},        {"modalias", "scsi:t-0x00\n"}, {"state", "running\n"}, {"iocounterbits", "32\n"},
      {"queue_type", "none\n"}, {"timeout", "30\n"},         {"device_blocked", "0\n"}, {"delete", "<none>"},
      {"evt_media_change", "0\n"}, {"queue_ramp_up_period", "<none>"},
  };
  for (auto& r : reads) KEXPECT_STREQ(files.read(r.name), r.text);
  char want[32];
  snprintf(want, sizeof want, "%.8s\n", sdev->vendor);
  KEXPECT_STREQ(files.read("vendor"), want);
  snprintf(want, sizeof want, "%d\n", sdev->queue_depth);
  KEXPECT_STREQ(files.read("queue_depth"), want);
  // Counters move with the unit's commands.
  u32 before = static_cast<u32>(atomic_read(&sdev->iorequest_cnt));
  snprintf(want, sizeof want, "0x%x\n", before);
  KEXPECT_STREQ(files.read("iorequest_cnt"), want);
  // State names need their newline; refused transitions and unknown names fail.
  struct { const char* write; long rc; const char* state; } states[] = {
      {"offline", -EINVAL, "running\n"},  {"offline\n", 8, "offline\n"}, {"blocked\n", -EINVAL, "offline\n"},
      {"runningx\n", -EINVAL, "offline\n"}, {"bogus\n", -EINVAL, "offline\n"}, {"running\n", 8, "running\n"},
      {"created\n", -EINVAL, "running\n"},
  };
  for (auto& r : states) {
    KEXPECT_EQ(files.write("state", r.write), r.rc);
    KEXPECT_STREQ(files.read("state"), r.state);
  }
  KEXPECT_EQ(files.write("timeout", "7\n"), 2);
  KEXPECT_EQ(sdev->request_queue->rq_timeout, 7 * HZ);
  KEXPECT_EQ(files.write("timeout", "x\n"), -EINVAL);
  KEXPECT_EQ(files.write("queue_depth", "2\n"), -ENOENT);  // the host cannot change it
  struct { const char* write; long rc; const char* now; } events[] = {
      {"1\n", 2, "1\n"}, {"0x0", 3, "0\n"}, {"2", -EINVAL, "0\n"}, {"1x", -EINVAL, "0\n"}, {"", -EINVAL, "0\n"},
  };
  for (auto& e : events) {
    KEXPECT_EQ(files.write("evt_media_change", e.write), e.rc);
    KEXPECT_STREQ(files.read("evt_media_change"), e.now);
  }
  long rc = 0;
  run_in_thread([&] { rc = files.write("rescan", "1"); }, 1000000, tick_once);
  KEXPECT_EQ(rc, 1);
  KEXPECT(host.sdev() == sdev);
  KEXPECT_EQ(get_capacity(host.disk()), u64(DISK_SECTORS));
}

// The host's device in the class "scsi_host": its state and scan requests
// of exactly three fields, each "-" or a plain number.
KTEST(scsi_sysfs, host_files_take_scans_and_states) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  sdev_files files(host.sdev());
  KASSERT(files.dev != nullptr);
  // The host's device, which the unit's target hangs under, in place of the
  // unit's: the reference on the unit is given back, or the unit (and with
  // it the host's /proc/scsi directory) would outlive the test.
  device* unit = files.dev;
  files.dev = get_device(unit->parent->parent);
  put_device(unit);
  char name[16];
  snprintf(name, sizeof name, "host%u", host.rh->shost->host_no);
  KEXPECT_STREQ(dev_name(files.dev), name);
  KEXPECT_STREQ(files.read("state"), "running\n");
  KEXPECT_STREQ(files.read("can_queue"), "16\n");
  struct { const char* text; long rc; } scans[] = {
      {"- - -", 5}, {"0 0 0\n", 6}, {"- -", -EINVAL}, {"0 x 0", -EINVAL}, {"0 0 0 0", -EINVAL},
      {"0 0 1x", -EINVAL}, {"0 9 0", -EINVAL}, {"", -EINVAL},
  };
  for (auto& r : scans) {
    long rc = 0;
    run_in_thread([&] { rc = files.write("scan", r.text); }, 1000000, tick_once);
    KEXPECT_EQ(rc, r.rc);
  }
  KEXPECT(host.sdev() != nullptr);
  KEXPECT_EQ(files.write("state", "recovery"), -EINVAL);
  KEXPECT_EQ(files.write("state", "bogus\n"), -EINVAL);
  KEXPECT_EQ(files.write("state", "running\n"), 8);
  struct { const char* name; const char* text; } reads[] = {
      {"supported_mode", "Initiator\n"}, {"active_mode", "unknown\n"}, {"prot_capabilities", "0\n"},
      {"prot_guard_type", "0\n"}, {"sg_prot_tablesize", "0\n"}, {"unchecked_isa_dma", "0\n"},
  };
  for (auto& r : reads) KEXPECT_STREQ(files.read(r.name), r.text);
  snprintf(name, sizeof name, "%u\n", host.rh->shost->unique_id);
  KEXPECT_STREQ(files.read("unique_id"), name);
  host.rh->shost->active_mode = MODE_INITIATOR | MODE_TARGET;
  KEXPECT_STREQ(files.read("active_mode"), "Initiator, Target\n");
  struct { const char* text; long rc; s32 type; } resets[] = {
      {"adapter", 7, SCSI_ADAPTER_RESET}, {"firmware\n", 9, SCSI_FIRMWARE_RESET}, {"adapter\n", 8, SCSI_ADAPTER_RESET},
      {"adapterx", -EINVAL, 0}, {"adapter\n\n", -EINVAL, 0}, {"", -EINVAL, 0},
  };
  for (auto& r : resets) {
    host.rh->last_host_reset = 0;
    KEXPECT_EQ(files.write("host_reset", r.text), r.rc);
    KEXPECT_EQ(host.rh->last_host_reset, r.type);
  }
}

// "delete" hands the removal to a deferred callback: the write returns at
// once, the unit, its disk and its device on the bus go afterwards.
KTEST(scsi_sysfs, delete_removes_the_unit_later) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  char name[24];
  strcpy(name, host.sdev()->name);
  {
    sdev_files files(host.sdev());
    KASSERT(files.dev != nullptr);
    KEXPECT_EQ(files.write("delete", "1\n"), 2);
  }
  run_in_thread([] { schedule_timeout_uninterruptible(100); }, 1000000, tick_once);
  KEXPECT(host.sdev() == nullptr);
  device* dev = bus_find_device_by_name(&scsi_bus_type, nullptr, name);
  KEXPECT(dev == nullptr);
  if (dev) put_device(dev);
  // A rescan of the host's address brings a new unit to the bus.
  int ret = -1;
  run_in_thread(
      [&] {
        ret = scsi_scan_host_selected(host.rh->shost, 0, 0, 0);
        async_synchronize_full();
      },
      1000000, tick_once);
  KEXPECT_EQ(ret, 0);
  KASSERT(host.sdev() != nullptr);
  sdev_files again(host.sdev());
  KEXPECT(again.dev != nullptr);
  KEXPECT_STREQ(again.read("state"), "running\n");
}

// Removing the targets under a host takes their units off the bus and
// reaps the targets; a device that is no host's removes nothing, and a
// rescan brings the unit back.
KTEST(scsi_sysfs, remove_target_takes_the_units_and_targets) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  run_in_thread([&] { scsi_remove_target(&host.sdev()->sdev_gendev); }, 1000000, tick_once);
  KEXPECT(host.sdev() != nullptr);
  run_in_thread([&] { scsi_remove_target(&shost->shost_gendev); }, 1000000, tick_once);
  KEXPECT(host.sdev() == nullptr);
  KEXPECT(list_empty(&shost->targets));
  int ret = -1;
  run_in_thread(
      [&] {
        ret = scsi_scan_host_selected(shost, 0, 0, 0);
        async_synchronize_full();
      },
      1000000, tick_once);
  KEXPECT_EQ(ret, 0);
  KEXPECT(host.sdev() != nullptr);
}

// A unit hangs under its target's device on the bus, which hangs under
// the host's and carries none of the unit's files; removing the target by
// its device takes the unit and the target off the bus.
KTEST(scsi_sysfs, units_hang_under_their_target) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  device* target = host.sdev()->sdev_gendev.parent;
  KASSERT(target != nullptr);
  KEXPECT(scsi_is_target_device(target));
  KEXPECT(target == &host.sdev()->sdev_target->dev);
  char name[24];
  snprintf(name, sizeof name, "target%u:0:0", shost->host_no);
  KEXPECT_STREQ(dev_name(target), name);
  KEXPECT(target->parent == &shost->shost_gendev);
  device* found = bus_find_device_by_name(&scsi_bus_type, nullptr, name);
  KEXPECT(found == target);
  if (found) put_device(found);
  const char* unit_files[] = {"state", "type", "delete", "modalias"};
  for (const char* f : unit_files) KEXPECT(device_find_attribute(target, f) == nullptr);
  KEXPECT(device_find_attribute(&host.sdev()->sdev_gendev, "state") != nullptr);
  run_in_thread([&] { scsi_remove_target(target); }, 1000000, tick_once);
  KEXPECT(host.sdev() == nullptr);
  KEXPECT(list_empty(&shost->targets));
  found = bus_find_device_by_name(&scsi_bus_type, nullptr, name);
  KEXPECT(found == nullptr);
  if (found) put_device(found);
}

// A visible target reaped in interrupt context leaves the bus from the
// system work queue, and a new target of the same name waits for that; a
// target that never showed is destroyed at once, wherever it is reaped.
KTEST(scsi_sysfs, a_target_reaped_in_interrupt_context_goes_from_a_worker) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  char name[24];
  snprintf(name, sizeof name, "target%u:0:0", shost->host_no);
  auto on_bus = [&] {
    device* found = bus_find_device_by_name(&scsi_bus_type, nullptr, name);
    if (found) put_device(found);
    return found != nullptr;
  };
  bool queued_on_bus = false, queued_listed = false, fresh_shown = true;
  run_in_thread(
      [&] {
        scsi_target* held = scsi_alloc_target(shost, 0, 0);
        scsi_remove_target(&shost->shost_gendev);
        local_bh_disable();
        scsi_target_reap(held);
        local_bh_enable();
        queued_on_bus = on_bus();
        queued_listed = !list_empty(&shost->targets);
        scsi_target* fresh = scsi_alloc_target(shost, 0, 0);
        fresh_shown = on_bus() || fresh->state != STARGET_CREATED;
        local_bh_disable();
        scsi_target_reap(fresh);
        local_bh_enable();
      },
      1000000, tick_once);
  KEXPECT(queued_on_bus);
  KEXPECT(queued_listed);
  KEXPECT(!fresh_shown);
  KEXPECT(!on_bus());
  KEXPECT(list_empty(&shost->targets));
}

// The same files through a program's system calls on a sysfs it mounts.
KTEST(scsi_sysfs, a_program_uses_the_files) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  program_root v;
  char name[16];
  snprintf(name, sizeof name, "host%u", host.rh->shost->host_no);
  program_run run(v.env, "scsi_sysfs", host.sdev()->name, name);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(host.sdev()->sdev_state, SDEV_RUNNING);
}

}  // namespace
}  // namespace zelvo::ktest
