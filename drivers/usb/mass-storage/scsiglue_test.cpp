// The settings usb-storage gives the SCSI units of its sticks: the quirk
// flags reach the disk driver, which then never sends what the device
// cannot take and sizes the disk as the flags say.
#include "ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr u64 STICK_SECTORS = STICK_BYTES / 512;

struct quirks_param_reset {
  ~quirks_param_reset() { set_param("usb_storage.quirks", ""); }
};

// The stick refuses READ CAPACITY(16); one claiming SPC-3 invites it.
// Whatever the flags, READ CAPACITY(10) goes first and the disk has the
// stick's size, less one block where the flags say it counts one too many;
// the mode pages are asked for all at once.
KTEST(usb_storage, quirk_flags_shape_the_disk_of_a_stick) {
  const struct {
    const char* quirks;
    int scsi_version;
    u64 sectors;
    u32 max_hw_sectors;
    bool no_rc16;
  } cases[] = {
      {"", 2, STICK_SECTORS, 240, false},
      {"", 5, STICK_SECTORS, 240, false},
      {"1d6b:0107:e", 5, STICK_SECTORS, 240, true},
      {"1d6b:0107:c", 2, STICK_SECTORS - 1, 240, false},
      {"1d6b:0107:em", 5, STICK_SECTORS, 64, true},
  };
  quirks_param_reset reset;
  for (const auto& c : cases) {
    KASSERT_EQ(set_param("usb_storage.quirks", c.quirks), 0);
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    char words[96];
    snprintf(words, sizeof words, "size=%llu scsi_version=%d", static_cast<unsigned long long>(STICK_BYTES),
             c.scsi_version);
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    gendisk* disk = rig.disk();
    if (!disk) continue;
    if (get_capacity(disk) != c.sectors)
      printk(KERN_ERR "quirks \"%s\": %llu sectors\n", c.quirks, static_cast<unsigned long long>(get_capacity(disk)));
    KEXPECT_EQ(get_capacity(disk), c.sectors);
    KEXPECT_EQ(zs_ktest_usb_long_capacity_reads(0), 0);
    // The caching page comes with all the others; the write cache the
    // stick reports is seen.
    KEXPECT_EQ(zs_ktest_usb_caching_page_reads(0), 0);
    KEXPECT_EQ(static_cast<u32>(scsi_disk_of(__scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0))->WCE), 1u);
    scsi_device* sdev = __scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0);
    KASSERT(sdev != nullptr);
    KEXPECT_EQ(queue_max_hw_sectors(sdev->request_queue), c.max_hw_sectors);
    KEXPECT_EQ(static_cast<bool>(sdev->no_read_capacity_16), c.no_rc16);
    KEXPECT_EQ(static_cast<u32>(sdev->inquiry_len), 36u);
    // SPC-3 devices are known to give sense of the length they announce.
    KEXPECT_EQ((rig.storage()->fflags & US_FL_SANE_SENSE) != 0, c.scsi_version == 5);
  }
}

// A stick's write-protect switch and write cache are read from the mode
// header in the form its command set calls for: 6 bytes for the SCSI set,
// 10 for the others, which the stick answers too. A floppy-set stick is
// asked for the 8-byte header only, so its caching page is never seen.
KTEST(usb_storage, a_sticks_write_protect_and_cache_are_read_in_its_mode_sense_form) {
  const struct {
    const char* words;
    bool use_10;
    const char* cache_line;
  } cases[] = {
      {"transport=bulk", false, "Write cache: enabled, read cache: enabled, doesn't support DPO or FUA"},
      {"transport=cbi subclass=5", true, "Write cache: enabled, read cache: enabled, doesn't support DPO or FUA"},
      {"transport=bulk subclass=1", true, "Write cache: enabled, read cache: enabled, doesn't support DPO or FUA"},
      {"transport=cb subclass=4", true, "No Caching mode page present"},
  };
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    u64 mark = log_mark();
    char words[96];
    snprintf(words, sizeof words, "size=%llu write_protect=1 %s", static_cast<unsigned long long>(STICK_BYTES), c.words);
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    gendisk* disk = rig.disk();
    if (!disk) continue;
    scsi_device* sdev = __scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0);
    KASSERT(sdev != nullptr);
    const char* log = log_since(mark);
    bool both = KEXPECT(strstr(log, "Write Protect is on") != nullptr) && KEXPECT(strstr(log, c.cache_line) != nullptr);
    if (!both) KEXPECT_STREQ(log, c.words);
    KEXPECT_EQ(disk->part0.policy, 1);
    KEXPECT_EQ(static_cast<bool>(sdev->use_10_for_ms), c.use_10);
  }
}

// READ(10) of one sector, without retries; the sense key and code when
// the stick reported a check condition, 0 for a good read, else -1.
int read_sense_of(scsi_device* sdev, u32 lba) {
  u8 buf[512];
  u8 cdb[10] = {READ_10, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
                static_cast<u8>(lba), 0, 0, 1, 0};
  scsi_sense_hdr sshdr{};
  int result = -1;
  run_in_thread([&] { result = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buf, 512, &sshdr, 30 * HZ, 0, nullptr); },
                100000, tick_once);
  if (result == 0) return 0;
  return scsi_sense_valid(&sshdr) ? sshdr.sense_key << 8 | sshdr.asc : -1;
}

// A stick failing at its last sector: the third failure in a row there
// becomes "record not found" (0x14), another command in between starts
// the count again, and once that sector was read well the stick's own
// answer stands.
KTEST(usb_storage, failures_at_the_last_sector_end_as_record_not_found) {
  u64 mark = log_mark();
  stick_rig rig;
  KASSERT(rig.ready);
  scsi_device* sdev = rig.sdev();
  // The disk driver goes on asking the stick after the disk is up; its
  // commands would come between the ones counted here.
  KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "Attached SCSI") != nullptr; }));
  const u32 last = static_cast<u32>(STICK_SECTORS - 1);
  constexpr int MEDIUM = 0x311, NOT_FOUND = 0x314;
  KASSERT_EQ(zs_ktest_usb_fault(0, "last_sector"), 0);
  const struct {
    u32 lba;
    int answer;
  } steps[] = {
      {last, MEDIUM}, {last, MEDIUM}, {0, 0}, {last, MEDIUM}, {last, MEDIUM}, {last, NOT_FOUND}, {last, MEDIUM},
  };
  for (const auto& step : steps) KEXPECT_EQ(read_sense_of(sdev, step.lba), step.answer);
  KASSERT_EQ(zs_ktest_usb_fault(0, "none"), 0);
  KEXPECT_EQ(read_sense_of(sdev, last), 0);
  KASSERT_EQ(zs_ktest_usb_fault(0, "last_sector"), 0);
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(read_sense_of(sdev, last), MEDIUM);
  KASSERT_EQ(zs_ktest_usb_fault(0, "none"), 0);
}

}  // namespace
}  // namespace zelvo::ktest
