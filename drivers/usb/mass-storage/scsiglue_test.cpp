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
// stick's size, less one block where the flags say it counts one too many.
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
    if (get_capacity(disk) != c.sectors) printk(KERN_ERR "quirks \"%s\": %llu sectors\n", c.quirks, static_cast<unsigned long long>(get_capacity(disk)));
    KEXPECT_EQ(get_capacity(disk), c.sectors);
    KEXPECT_EQ(zs_ktest_usb_long_capacity_reads(0), 0);
    scsi_device* sdev = __scsi_device_lookup(us_to_host(rig.storage()), 0, 0, 0);
    KASSERT(sdev != nullptr);
    KEXPECT_EQ(queue_max_hw_sectors(sdev->request_queue), c.max_hw_sectors);
    KEXPECT_EQ(static_cast<bool>(sdev->no_read_capacity_16), c.no_rc16);
    KEXPECT_EQ(static_cast<u32>(sdev->inquiry_len), 36u);
    // SPC-3 devices are known to give sense of the length they announce.
    KEXPECT_EQ((rig.storage()->fflags & US_FL_SANE_SENSE) != 0, c.scsi_version == 5);
  }
}

}  // namespace
}  // namespace zelvo::ktest
