// A SCSI disk as revalidation brings it up and reads its capacity: the
// spin-up, block sizes, counts beyond the short form, quirks of units that
// count one block too many, retries through resets, and the long form's
// protection and physical block layout.
#include <zelvo/blkdev.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

void revalidate(ram_host& host) {
  run_in_thread([&] { sd_revalidate_disk(host.disk()); }, 1000000, tick_once);
}

// The medium's own answer again.
void restore(ram_host& host) {
  scsi_ram_host* rh = host.rh;
  rh->reported_blocks = 0;
  rh->reported_block_len = 512;
  rh->refuse_read_capacity_16 = false;
  rh->rc16_protection = rh->rc16_exponent = 0;
  rh->rc_unit_attention_left = 0;
  host.sdev()->try_rc_10_first = host.sdev()->fix_capacity = host.sdev()->guess_capacity = 0;
  revalidate(host);
}

KTEST(scsi_disk, capacity_follows_the_units_answer) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  static const struct {
    u64 blocks;  // reported; 0: the medium's 4096
    u32 len;
    bool rc10_first, refuse16, fix, guess;
    u64 capacity;  // logical blocks
    u32 sector_size;
    u64 sectors;  // of 512 bytes, on the disk
    const char* logged;
    const char* not_logged;
  } cases[] = {
      {1000, 4096, false, false, false, false, 1000, 4096, 8000, "1000 4096-byte logical blocks", nullptr},
      {0, 256, false, false, false, false, 4096, 256, 2048, "4096 256-byte logical blocks", nullptr},
      // All ones from the short form, the long form refused: 2^32 blocks.
      {0x100000000ull, 512, true, true, false, false, 0x100000000ull, 512, 0x100000000ull,
       "Using 0xffffffff as device size", nullptr},
      {2048, 512, false, true, false, false, 2048, 512, 2048, nullptr, "READ CAPACITY(16) failed"},
      {0, 0, false, false, false, false, 4096, 512, 4096, "Sector size 0 reported, assuming 512.", nullptr},
      {0, 520, false, false, false, false, 0, 512, 0, "Unsupported sector size 520.", nullptr},
      {0, 512, false, false, true, false, 4095, 512, 4095, "Adjusting the sector count from its reported value: 4096",
       nullptr},
      {4097, 512, false, false, false, true, 4096, 512, 4096, "from its reported value: 4097", nullptr},
      {2050, 512, false, false, false, true, 2050, 512, 2050, nullptr, "Adjusting"},
  };
  for (const auto& c : cases) {
    host.rh->reported_blocks = c.blocks;
    host.rh->reported_block_len = c.len;
    host.rh->refuse_read_capacity_16 = c.refuse16;
    sdev->try_rc_10_first = c.rc10_first;
    sdev->fix_capacity = c.fix;
    sdev->guess_capacity = c.guess;
    u64 mark = log_mark();
    revalidate(host);
    const char* log = log_since(mark);
    KEXPECT_EQ(sdkp->capacity, c.capacity);
    KEXPECT_EQ(sdev->sector_size, c.sector_size);
    KEXPECT_EQ(get_capacity(host.disk()), c.sectors);
    KEXPECT_EQ(host.disk()->queue->limits.logical_block_size, c.sector_size);
    KEXPECT_EQ(sdkp->use_16_for_rw, c.capacity > 0xFFFFFFFFull ? 1 : 0);
    if (c.logged) KEXPECT(strstr(log, c.logged) != nullptr);
    if (c.not_logged) KEXPECT(strstr(log, c.not_logged) == nullptr);
  }
  restore(host);
  KEXPECT_EQ(get_capacity(host.disk()), u64{DISK_SECTORS});
}

// Power-on or reset answers are retried beyond the three tries of other
// failures, within nine tries in all; a unit that never stops giving them
// is left at size 0.
KTEST(scsi_disk, read_capacity_retries_through_resets) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  host.sdev()->try_rc_10_first = 1;
  host.rh->reported_blocks = 3000;
  host.rh->rc_unit_attention_left = 5;
  revalidate(host);
  KEXPECT_EQ(sdkp->capacity, 3000u);
  host.rh->rc_unit_attention_left = 1000;
  host.rh->refuse_read_capacity_16 = true;
  u64 mark = log_mark();
  revalidate(host);
  KEXPECT(strstr(log_since(mark), "READ CAPACITY failed") != nullptr);
  KEXPECT_EQ(sdkp->capacity, 0u);
  KEXPECT_EQ(get_capacity(host.disk()), 0u);
  KEXPECT(host.rh->rc_unit_attention_left > 900);  // it gave up
  restore(host);
}

// The long form's protection type (for a unit with the PROTECT bit), its
// physical block size and a type the driver cannot use, which disables
// the disk.
KTEST(scsi_disk, long_capacity_carries_protection_and_physical_blocks) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  KASSERT(sdev->inquiry != nullptr && sdev->inquiry_len > 5);
  u8 saved = sdev->inquiry[5];
  sdev->inquiry[5] |= 0x01;
  host.rh->rc16_protection = 0x01;  // PROT_EN, type 1
  host.rh->rc16_exponent = 3;
  host.rh->reported_blocks = 4000;  // a new count: the sizes are logged again
  u64 mark = log_mark();
  revalidate(host);
  const char* log = log_since(mark);
  KEXPECT_EQ(sdkp->protection_type, 1);
  KEXPECT(strstr(log, "Disabling DIF Type 1 protection") != nullptr);  // the host cannot check it
  KEXPECT(strstr(log, "4096-byte physical blocks") != nullptr);
  KEXPECT_EQ(host.disk()->queue->limits.physical_block_size, 4096u);
  KEXPECT_EQ(get_capacity(host.disk()), 4000u);
  host.rh->rc16_protection = 0x09;  // type 5
  mark = log_mark();
  revalidate(host);
  KEXPECT(strstr(log_since(mark), "formatted with unsupported protection type 5. Disabling disk!") != nullptr);
  KEXPECT_EQ(get_capacity(host.disk()), 0u);
  sdev->inquiry[5] = saved;
  restore(host);
  KEXPECT_EQ(sdkp->protection_type, 0);
  KEXPECT_EQ(get_capacity(host.disk()), u64{DISK_SECTORS});
}

// A unit that needs starting gets START STOP UNIT once and is waited for,
// a dot a second, until it answers; one that needs a person or is in
// standby is not started.
KTEST(scsi_disk, revalidation_spins_the_disk_up) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  static const struct {
    u8 ascq;
    u32 starts;
    const char* logged;
  } cases[] = {
      {0x02, 1, "Spinning up disk...."},  // initialising command required
      {0x03, 0, nullptr},                 // manual intervention
      {0x0B, 0, nullptr},                 // standby
  };
  for (const auto& c : cases) {
    host.rh->nr_start_stop = 0;
    host.rh->not_ready_ascq = c.ascq;
    host.rh->not_ready_left = 5;
    u64 mark = log_mark();
    revalidate(host);
    const char* log = log_since(mark);
    KEXPECT_EQ(host.rh->nr_start_stop, c.starts);
    if (c.logged) {
      KEXPECT(strstr(log, c.logged) != nullptr);
      KEXPECT(strstr(log, "ready\n") != nullptr);
      KEXPECT_EQ(host.rh->not_ready_left, 0);
    } else {
      KEXPECT(strstr(log, "Spinning up") == nullptr);
    }
    KEXPECT_EQ(get_capacity(host.disk()), u64{DISK_SECTORS});
  }
  host.rh->not_ready_left = 0;
}

}  // namespace
}  // namespace zelvo::ktest
