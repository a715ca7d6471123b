// Block-device records opened from kernel code on RAM disks: soft block
// sizes, block-size changes, exclusive claims, empty partitions, freezing
// without a file system and lookups by path.
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/sysfs.h>

#include "../block/ktest_blk.h"

namespace zelvo {
namespace {

const block_device_operations bdev_test_fops = {};

// A RAM disk added under major 8 at first_minor, with 16 minors.
struct added_disk {
  blk_test::ram_disk rd;
  added_disk(u32 sectors, int first_minor, const char* name) : rd((ktest::block_devices_up(), sectors), name) {
    rd.disk->major = 8;
    rd.disk->first_minor = first_minor;
    rd.disk->fops = &bdev_test_fops;
    add_disk(rd.disk);
  }
  ~added_disk() { del_gendisk(rd.disk); }
  dev_t devt(int partno = 0) const { return MKDEV(8, static_cast<u32>(rd.disk->first_minor + partno)); }
};

KTEST(bdev, soft_block_size_follows_the_device_size) {
  static const struct {
    u32 sectors;
    u32 block_size;
  } cases[] = {{1953, 512}, {2048, 4096}, {2050, 1024}};
  int minor = 64;
  for (const auto& c : cases) {
    added_disk d(c.sectors, minor, "bsz");
    block_device* bdev = blkdev_get_by_dev(d.devt(), BLK_FMODE_READ, nullptr);
    KASSERT(!IS_ERR(bdev));
    KEXPECT_EQ(bdev->bd_block_size, c.block_size);
    KEXPECT_EQ(i_size_read(bdev->bd_inode), static_cast<s64>(c.sectors) * 512);
    blkdev_put(bdev, BLK_FMODE_READ);
    minor += 16;
  }
}

// An MBR on a disk of 4096-byte logical blocks counts in those blocks.
KTEST(bdev, mbr_entries_scale_with_the_logical_block_size) {
  ktest::block_devices_up();
  blk_test::ram_disk rd(6144, "lbs");
  u8* mbr = rd.data;
  u8* e = mbr + 446;
  e[4] = 0x83;
  auto le32 = [](u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
  };
  le32(e + 8, 64);
  le32(e + 12, 512);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  blk_queue_logical_block_size(rd.q, 4096);
  rd.disk->major = 8;
  rd.disk->first_minor = 208;
  rd.disk->fops = &bdev_test_fops;
  add_disk(rd.disk);
  hd_struct* p1 = rd.disk->part_tbl->len > 1 ? rd.disk->part_tbl->part[1] : nullptr;
  KASSERT(p1 != nullptr);
  KEXPECT_EQ(p1->start_sect, 512u);
  KEXPECT_EQ(p1->nr_sects, 4096u);
  del_gendisk(rd.disk);
}

KTEST(bdev, block_size_changes_within_the_logical_block_size) {
  added_disk d(2048, 112, "bch");
  block_device* bdev = blkdev_get_by_dev(d.devt(), BLK_FMODE_READ, nullptr);
  KASSERT(!IS_ERR(bdev));
  KEXPECT_EQ(set_blocksize(bdev, 3000), -EINVAL);
  KEXPECT_EQ(set_blocksize(bdev, 256), -EINVAL);
  KEXPECT_EQ(set_blocksize(bdev, 1024), 0);
  KEXPECT_EQ(bdev->bd_block_size, 1024u);
  blk_queue_logical_block_size(d.rd.q, 4096);
  KEXPECT_EQ(set_blocksize(bdev, 2048), -EINVAL);
  KEXPECT_EQ(set_blocksize(bdev, 4096), 0);
  blkdev_put(bdev, BLK_FMODE_READ);
}

KTEST(bdev, exclusive_claims_and_holders) {
  added_disk d(2048, 128, "exc");
  int a, b;
  u32 mode = BLK_FMODE_READ | BLK_FMODE_EXCL;
  block_device* one = blkdev_get_by_dev(d.devt(), mode, &a);
  KASSERT(!IS_ERR(one));
  block_device* again = blkdev_get_by_dev(d.devt(), mode, &a);
  KEXPECT(!IS_ERR(again));
  KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(d.devt(), mode, &b)), -EBUSY);
  // A partition of a disk held by another holder cannot be claimed.
  KASSERT(!IS_ERR(add_partition(d.rd.disk, 1, 64, 128, 0, nullptr)));
  KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(part_devt(d.rd.disk->part_tbl->part[1]), mode, &b)), -EBUSY);
  blkdev_put(again, mode);
  KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(d.devt(), mode, &b)), -EBUSY);
  blkdev_put(one, mode);
  block_device* other = blkdev_get_by_dev(d.devt(), mode, &b);
  KEXPECT(!IS_ERR(other));
  if (!IS_ERR(other)) blkdev_put(other, mode);
}

KTEST(bdev, an_empty_partition_does_not_open) {
  added_disk d(2048, 144, "emp");
  KASSERT(!IS_ERR(add_partition(d.rd.disk, 2, 100, 0, 0, nullptr)));
  block_device* p = blkdev_get_by_dev(part_devt(d.rd.disk->part_tbl->part[2]), BLK_FMODE_READ, nullptr);
  KEXPECT_EQ(PTR_ERR(p), -ENXIO);
  block_device* whole = bdget(d.devt());
  KEXPECT_EQ(whole->bd_openers, 0);
  bdput(whole);
}

KTEST(bdev, freezing_without_a_file_system_nests) {
  added_disk d(2048, 160, "frz");
  block_device* bdev = blkdev_get_by_dev(d.devt(), BLK_FMODE_READ, nullptr);
  KASSERT(!IS_ERR(bdev));
  KEXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
  KEXPECT_EQ(freeze_bdev(bdev), nullptr);
  KEXPECT_EQ(freeze_bdev(bdev), nullptr);
  KEXPECT_EQ(bdev->bd_fsfreeze_count, 2);
  KEXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
  KEXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
  KEXPECT_EQ(bdev->bd_fsfreeze_count, 0);
  blkdev_put(bdev, BLK_FMODE_READ);
  KEXPECT_EQ(PTR_ERR(lookup_bdev("")), -EINVAL);
}

KTEST(bdev, holder_links_between_a_claimed_partition_and_an_upper_disk) {
  added_disk lower(2048, 176, "low");
  added_disk upper(2048, 192, "upp");
  KASSERT(!IS_ERR(add_partition(lower.rd.disk, 1, 64, 128, 0, nullptr)));
  hd_struct* part = lower.rd.disk->part_tbl->part[1];
  int holder;
  u32 mode = BLK_FMODE_READ | BLK_FMODE_EXCL;
  block_device* bdev = blkdev_get_by_dev(part_devt(part), mode, &holder);
  KASSERT(!IS_ERR(bdev));
  KEXPECT_EQ(bd_link_disk_holder(bdev, upper.rd.disk), 0);
  KEXPECT_EQ(bd_link_disk_holder(bdev, upper.rd.disk), 0);
  auto has = [](kobject* dir, const char* name) {
    sysfs_dirent* sd = sysfs_get_dirent(dir->sd, nullptr, name);
    if (sd) sysfs_put(sd);
    return sd != nullptr;
  };
  KEXPECT(has(upper.rd.disk->slave_dir, "low1"));
  KEXPECT(has(part->holder_dir, "upp"));
  bd_unlink_disk_holder(bdev, upper.rd.disk);
  KEXPECT(has(upper.rd.disk->slave_dir, "low1"));
  bd_unlink_disk_holder(bdev, upper.rd.disk);
  KEXPECT(!has(upper.rd.disk->slave_dir, "low1"));
  KEXPECT(!has(part->holder_dir, "upp"));
  blkdev_put(bdev, mode);
}

}  // namespace
}  // namespace zelvo
