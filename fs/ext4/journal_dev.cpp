// A journal on a block device of its own: the device carries an ext4
// superblock marked as a journal, whose UUID the volume names, and the log
// right behind it.
#include <zelvo/block_dev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/genhd.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 journal_dev_mode = BLK_FMODE_READ | BLK_FMODE_WRITE | BLK_FMODE_EXCL;

void close_journal_dev(block_device* bdev) {
  sync_blockdev(bdev);
  invalidate_bdev(bdev);
  blkdev_put(bdev, journal_dev_mode);
}

// Checks the device's ext4 superblock (in the buffer at offset) against the
// volume: a journal device, carrying the UUID the volume names.
bool journal_dev_matches(super_block* sb, const u8* jes) {
  if (ext4_le16(jes + s_magic) != ext4_super_magic || !(ext4_le32(jes + s_incompat_features) & incompat_journal_dev)) {
    ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
    return false;
  }
  if (memcmp(jes + s_volume_uuid, EXT4_SB(sb)->s_disk_super + s_journal_uuid, 16)) {
    ext4_msg(sb, KERN_ERR, "journal UUID does not match");
    return false;
  }
  return true;
}

// Creates the journal behind the device's superblock and reads the
// journal superblock: one file system may use it, no more.
jbd2_journal* journal_on_dev(super_block* sb, block_device* bdev, u64 sb_block, u32 len) {
  jbd2_journal* j = jbd2_journal_init_dev(bdev, sb->s_bdev, sb_block + 1, len, sb->s_blocksize);
  if (!j) {
    ext4_msg(sb, KERN_ERR, "failed to create device journal");
    return nullptr;
  }
  if (jbd2_journal_read_superblock(j)) {
    ext4_msg(sb, KERN_ERR, "I/O error on journal device");
    jbd2_journal_destroy(j);
    return nullptr;
  }
  u32 users = j->j_sb->js_user_count;
  if (users != 1) {
    ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d", static_cast<int>(users));
    jbd2_journal_destroy(j);
    return nullptr;
  }
  return j;
}

}  // namespace

jbd2_journal* ext4_get_dev_journal(super_block* sb, dev_t devnum) {
  block_device* bdev = blkdev_get_by_dev(devnum, journal_dev_mode, sb);
  if (IS_ERR(bdev)) {
    char name[BDEVNAME_SIZE];
    ext4_msg(sb, KERN_ERR, "failed to open journal device %s: %ld", __bdevname(devnum, name), PTR_ERR(bdev));
    return nullptr;
  }
  u32 blocksize = sb->s_blocksize;
  jbd2_journal* j = nullptr;
  if (blocksize < bdev_logical_block_size(bdev)) {
    ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
    close_journal_dev(bdev);
    return nullptr;
  }
  set_blocksize(bdev, static_cast<int>(blocksize));
  u64 sb_block = 1024 / blocksize;
  u32 offset = 1024 % blocksize;
  buffer_head* bh = __bread(bdev, sb_block, blocksize);
  if (!bh) {
    ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
    close_journal_dev(bdev);
    return nullptr;
  }
  const u8* jes = bh->b_data + offset;
  u32 len = ext4_le32(jes + s_block_count_lo);
  bool ok = journal_dev_matches(sb, jes);
  brelse(bh);
  if (ok) j = journal_on_dev(sb, bdev, sb_block, len);
  if (!j) {
    close_journal_dev(bdev);
    return nullptr;
  }
  EXT4_SB(sb)->s_journal_bdev = bdev;
  return j;
}

void ext4_put_dev_journal(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_journal_bdev) return;
  close_journal_dev(sbi->s_journal_bdev);
  sbi->s_journal_bdev = nullptr;
}

}  // namespace zelvo
