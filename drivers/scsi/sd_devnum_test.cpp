// Disk numbers beyond the first major: where each disk index lives, and
// the seventeenth and twenty-seventh disks of many software hosts with
// their names, their numbers and a program reaching them by those numbers.
#include <zelvo/async.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

KTEST(scsi_disk, disk_indexes_map_to_majors_and_minors) {
  struct { u32 index, major, minor; } cases[] = {
      {0, 8, 0},        {15, 8, 240},      {16, 65, 0},         {26, 65, 160},
      {127, 71, 240},   {128, 128, 0},     {255, 135, 240},     {256, 8, 256},
      {272, 65, 256},   {4113, 65, 4112},  {SD_MAX_DISKS - 1, 135, 0xFFFF0},
  };
  for (auto& c : cases) {
    KEXPECT_EQ(sd_index_major(c.index), c.major);
    KEXPECT_EQ(sd_index_first_minor(c.index), c.minor);
  }
}

// Hosts of one small disk each, made together and removed together.
struct many_disks {
  static constexpr u32 N = 27;
  scsi_ram_host* hosts[N] = {};
  many_disks() {
    scsi_up();
    run_in_thread(
        [&] {
          for (auto& h : hosts) h = scsi_ram_host_create(64);
          async_synchronize_full();
        },
        1000000, tick_once);
  }
  ~many_disks() {
    run_in_thread(
        [&] {
          for (auto* h : hosts)
            if (h) scsi_ram_host_destroy(h);
        },
        1000000, tick_once);
  }
  // The host whose disk took index, or null.
  scsi_ram_host* with_index(u32 index) const {
    for (auto* h : hosts) {
      scsi_device* sdev = h ? __scsi_device_lookup(h->shost, 0, 0, 0) : nullptr;
      scsi_disk* sdkp = sdev ? scsi_disk_of(sdev) : nullptr;
      if (sdkp && sdkp->index == index) return h;
    }
    return nullptr;
  }
};

KTEST(scsi_disk, disks_past_sixteen_take_the_next_major) {
  many_disks disks;
  struct { u32 index; const char* name; u32 major, minor; } cases[] = {
      {15, "sdp", 8, 240}, {16, "sdq", 65, 0}, {26, "sdaa", 65, 160},
  };
  for (auto& c : cases) {
    scsi_ram_host* rh = disks.with_index(c.index);
    KASSERT(rh != nullptr);
    gendisk* disk = scsi_disk_of(__scsi_device_lookup(rh->shost, 0, 0, 0))->disk;
    KEXPECT_STREQ(disk->disk_name, c.name);
    KEXPECT_EQ(disk_devt(disk), MKDEV(c.major, c.minor));
    // The disk's name at byte 4096, for the program to find through the node.
    char mark[512] = {};
    strcpy(mark, c.name);
    scsi_ram_host_write(rh, 4096, mark, sizeof mark);
    program_root root;
    char major[12], minor[12];
    snprintf(major, sizeof major, "%u", c.major);
    snprintf(minor, sizeof minor, "%u", c.minor);
    program_run run(root.env, "sd_devnum", c.name, major, minor);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
}

}  // namespace
}  // namespace zelvo::ktest
