// Volumes whose journal lives on a device of its own (RAM disk 8:224, as
// the volume names it): a MIPS program's workload commits through it, a
// power cut on both disks is replayed from it, and journal devices that
// do not fit the volume are refused. The volumes and their journals are
// saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;
using ktest::ext4_rw_run;
using ktest::loaded_disk;

constexpr int journal_minor = 224;  // below the volume disk's 16 minors from 240
constexpr u32 journal_sb = 2048;  // the journal superblock on the device (1 KiB blocks)

// The journal device's image on a RAM disk.
struct journal_disk : ktest::cached_disk {
  journal_disk(const ext4_image& img, int minor = journal_minor)
      : cached_disk((ktest::ext4_up(), img.size / SECTOR_SIZE), minor, "e4j") {
    load(img.bytes, img.size);
    add();
  }
  const jbd2_disk_super* super() const { return jbd2_disk_at<jbd2_disk_super>(durable + journal_sb); }
  u32 log_tail() const { return super()->js_tail_block; }
  u32 next_tid() const { return super()->js_tail_tid; }
};

bool needs_recovery(const ktest::cached_disk& d) {
  return ext4_le32(d.durable + 1024 + s_incompat_features) & incompat_recover;
}

// Saves a volume as NAME.img (or .cut) and its journal as NAME.jdev.
void save_pair(const char* name, const char* suffix, const u8* volume, u32 vsize, const u8* journal, u32 jsize) {
  char path[80];
  snprintf(path, sizeof path, "%s%s", name, suffix);
  zs_ktest_save_file(path, volume, vsize);
  snprintf(path, sizeof path, "%s.jdev", name);
  zs_ktest_save_file(path, journal, jsize);
}

KTEST(ext4_jdev, workloads_commit_through_the_journal_device) {
  static const struct {
    const char* options;
    const char* saved;
  } cases[] = {{"", "ext4_extj-rw"}, {"data=journal", "ext4_extj-journal-rw"}};
  ext4_image img("ext4_extj.img"), log("ext4_extj_log.img");
  KASSERT(img.bytes != nullptr && log.bytes != nullptr);
  for (const auto& c : cases) {
    loaded_disk disk(img.bytes, img.size);
    journal_disk jd(log);
    u64 mark = ktest::log_mark();
    {
      ext4_rw_run w(disk, "ext4", "write", c.options);
      KEXPECT_EQ(w.status, 0);
    }
    KEXPECT(strstr(ktest::log_since(mark), "data mode") != nullptr);
    u32 journal_writes = jd.writes;
    {
      ext4_rw_run v(disk, "ext4", "verify", c.options);
      KEXPECT_EQ(v.status, 0);
    }
    // The transactions went to the journal device; a clean unmount left
    // its log empty and the volume needing no recovery.
    KEXPECT(journal_writes > 20);
    KEXPECT(jd.next_tid() > 10);
    KEXPECT_EQ(jd.log_tail(), 0u);
    KEXPECT(!needs_recovery(disk));
    save_pair(c.saved, ".img", disk.durable, img.size, jd.durable, log.size);
  }
}

// Power cuts at seeded writes of the journal device, the volume losing
// power at the same moment: the next mount replays the log from the
// device. Cut and replayed pairs are saved (e2fsck replays the cut copy
// and must agree with ours).
KTEST(ext4_jdev, power_cuts_replay_from_the_journal_device) {
  ext4_image img("ext4_extj.img"), log("ext4_extj_log.img");
  KASSERT(img.bytes != nullptr && log.bytes != nullptr);
  u8* cut = blk_test::disk_zalloc(img.size);
  u8* cut_log = blk_test::disk_zalloc(log.size);
  KASSERT(cut && cut_log);
  u32 total;
  {
    loaded_disk disk(img.bytes, img.size);
    journal_disk jd(log);
    ext4_rw_run w(disk, "ext4", "write");
    total = jd.writes;
  }
  for (u32 s = 1; s <= 4; ++s) {
    {
      loaded_disk disk(img.bytes, img.size);
      journal_disk jd(log);
      jd.seed = s * 2654435761u;
      disk.seed = s * 40503u;
      jd.cut_at = 1 + (s * 7919u + s * s * 104729u) % total;
      disk.cut_at = ~0u;  // its cache writes back a seeded share until then
      disk.same_power = &jd;
      ext4_rw_run w(disk, "ext4", "write");
      KEXPECT_EQ(w.status, 0);
      disk.crash();
      jd.crash();
      memcpy(cut, disk.rd.data, img.size);
      memcpy(cut_log, jd.rd.data, log.size);
    }
    char name[64];
    snprintf(name, sizeof name, "ext4_extj-cut%u", s);
    save_pair(name, ".cut", cut, img.size, cut_log, log.size);
    loaded_disk disk(cut, img.size);
    ext4_image replayed_log("ext4_extj_log.img");
    memcpy(replayed_log.bytes, cut_log, log.size);
    journal_disk jd(replayed_log);
    {
      ext4_rw_run m(disk, "ext4", "mount");
      KEXPECT_EQ(m.status, 0);
    }
    KEXPECT(!needs_recovery(disk));
    KEXPECT_EQ(jd.log_tail(), 0u);
    KEXPECT_EQ(ext4_le32(disk.durable + 1024 + s_orphan_head), 0u);
    snprintf(name, sizeof name, "ext4_extj-cut%u-rw", s);
    save_pair(name, ".img", disk.durable, img.size, jd.durable, log.size);
  }
  blk_test::disk_free(cut, img.size);
  blk_test::disk_free(cut_log, log.size);
}

enum class damage { none, no_journal_disk, uuid, not_a_journal, two_users, also_inode, bad_log };

KTEST(ext4_jdev, journal_devices_that_do_not_fit_are_refused) {
  static const struct {
    damage what;
    const char* message;
  } cases[] = {
      {damage::no_journal_disk, "failed to open journal device unknown-block(8,224): -6"},
      {damage::uuid, "journal UUID does not match"},
      {damage::not_a_journal, "external journal has bad superblock"},
      {damage::two_users, "External journal has more than one user (unsupported) - 2"},
      {damage::also_inode, "filesystem has both journal and inode journals!"},
      {damage::bad_log, "error loading journal"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_extj.img"), log("ext4_extj_log.img");
    KASSERT(img.bytes != nullptr && log.bytes != nullptr);
    if (c.what == damage::uuid) log.bytes[1024 + s_volume_uuid + 15] ^= 1;
    if (c.what == damage::not_a_journal) log.put_le32(1024 + s_incompat_features, 0);
    if (c.what == damage::two_users) jbd2_disk_at<jbd2_disk_super>(log.bytes + journal_sb)->js_user_count = 2;
    if (c.what == damage::bad_log) jbd2_disk_at<jbd2_disk_super>(log.bytes + journal_sb)->js_header.hdr_magic = 0;
    if (c.what == damage::also_inode) {
      img.put_le32(1024 + s_journal_inode, 8);
      img.fix_super_csum();
    }
    journal_disk* jd = c.what == damage::no_journal_disk ? nullptr : new journal_disk(log);
    u64 mark = ktest::log_mark();
    {
      ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
      KEXPECT(!m.mounted());
      KEXPECT(strstr(ktest::log_since(mark), c.message) != nullptr);
    }
    // The journal device was let go: another opener may claim it.
    if (jd) {
      block_device* b = blkdev_get_by_dev(jd->devt(), BLK_FMODE_READ | BLK_FMODE_EXCL, jd);
      KEXPECT(!IS_ERR(b));
      if (!IS_ERR(b)) blkdev_put(b, BLK_FMODE_READ | BLK_FMODE_EXCL);
    }
    delete jd;
  }
}

// "journal_dev=" names the device when it moved; the volume remembers the
// new number. A read-only mount of a clean volume needs no journal device.
KTEST(ext4_jdev, journal_dev_option_names_a_moved_device) {
  ext4_image img("ext4_extj.img"), log("ext4_extj_log.img");
  KASSERT(img.bytes != nullptr && log.bytes != nullptr);
  {
    ktest::ext4_disk_mount ro(img.bytes, img.size);
    KEXPECT(ro.mounted());
  }
  journal_disk jd(log, 208);
  u64 mark = ktest::log_mark();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "journal_dev=2256");
  KASSERT(m.mounted());
  KEXPECT(strstr(ktest::log_since(mark), "external journal device major/minor numbers have changed") != nullptr);
  // The device is held while mounted.
  block_device* b = blkdev_get_by_dev(jd.devt(), BLK_FMODE_READ | BLK_FMODE_EXCL, &jd);
  KEXPECT_EQ(PTR_ERR(b), -EBUSY);
  if (!IS_ERR(b)) blkdev_put(b, BLK_FMODE_READ | BLK_FMODE_EXCL);
  m.unmount();
  KEXPECT_EQ(ext4_le32(m.disk.durable + 1024 + s_journal_device), 0x8D0u);
  KEXPECT_EQ(jd.log_tail(), 0u);
}

}  // namespace
}  // namespace zelvo
