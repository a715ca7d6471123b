// Multiple-mount protection: a volume on shared storage carries one block
// that a mounting system claims by writing a random sequence number and
// reading it back after waiting longer than any other holder's update
// interval. While mounted read-write, the thread "kmmpd-<device>" counts
// the number up at every interval and checks that nobody else wrote the
// block; a clean unmount marks it clean so that the next mount need not
// wait.
#include "ext4.h"

#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/utsname.h>

namespace zelvo {

namespace {

// Byte offsets of the fields of the record at the start of the block.
enum ext4_mmp_block : u32 {
  mmp_magic = 0,
  mmp_sequence = 4,
  mmp_time = 8,
  mmp_node_name = 16,
  mmp_device_name = 80,
  mmp_check_interval = 112,
  mmp_checksum = 1020,
};
constexpr u32 mmp_node_name_len = 64;
constexpr u32 mmp_device_name_len = 32;
constexpr u32 ext4_mmp_magic = 0x004D4D50;
constexpr u32 mmp_seq_clean = 0xFF4D4D50;  // released by a clean unmount
constexpr u32 mmp_seq_fsck = 0xE24D4D50;   // a checker owns the volume
constexpr u32 mmp_seq_max = 0xE24D4D4F;
constexpr u32 mmp_min_check_interval = 5;
constexpr u32 mmp_max_check_interval = 300;
constexpr u32 mmp_check_mult = 2;
// Write failures are reported once per this many.
constexpr u32 mmp_write_error_report = 60;

struct ext4_mmpd_data {
  buffer_head* bh;  // the MMP block, owned by the thread
  super_block* sb;
};

u32 ext4_mmp_csum(super_block* sb, const u8* mmp) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  return ext4_chksum(sbi, sbi->s_checksum_seed, mmp, mmp_checksum);
}

bool ext4_mmp_csum_verify(super_block* sb, const u8* mmp) {
  return !ext4_has_metadata_csum(sb) || ext4_le32(mmp + mmp_checksum) == ext4_mmp_csum(sb, mmp);
}

void ext4_mmp_csum_set(super_block* sb, u8* mmp) {
  if (ext4_has_metadata_csum(sb)) ext4_put_le32(mmp + mmp_checksum, ext4_mmp_csum(sb, mmp));
}

void put_le64(u8* p, u64 v) {
  ext4_put_le32(p, static_cast<u32>(v));
  ext4_put_le32(p + 4, static_cast<u32>(v >> 32));
}

u64 get_le64(const u8* p) { return ext4_le32(p) | static_cast<u64>(ext4_le32(p + 4)) << 32; }

// 1 when the write did not reach the device, else 0.
int write_mmp_block(super_block* sb, buffer_head* bh) {
  // No dirty buffer may appear on a frozen volume.
  sb_start_write(sb);
  ext4_mmp_csum_set(sb, reinterpret_cast<u8*>(bh->b_data));
  mark_buffer_dirty(bh);
  sync_dirty_buffer(bh);
  sb_end_write(sb);
  return buffer_uptodate(bh) ? 0 : 1;
}

// Reads the block into *bh (reusing the buffer given); 0, -EIO (the buffer
// released and *bh cleared), -ENOMEM or -EINVAL (wrong magic or checksum).
int read_mmp_block(super_block* sb, buffer_head** bh, u64 block) {
  if (*bh) clear_buffer_uptodate(*bh);
  else *bh = sb_getblk(sb, block);
  if (!*bh) return -ENOMEM;
  lock_buffer(*bh);
  if (bh_submit_read(*bh)) {
    brelse(*bh);
    *bh = nullptr;
    ext4_warning(sb, "Error while reading MMP block %llu", static_cast<unsigned long long>(block));
    return -EIO;
  }
  const u8* mmp = reinterpret_cast<const u8*>((*bh)->b_data);
  if (ext4_le32(mmp + mmp_magic) != ext4_mmp_magic || !ext4_mmp_csum_verify(sb, mmp)) return -EINVAL;
  return 0;
}

void __dump_mmp_msg(super_block* sb, const u8* mmp, const char* function, u32 line, const char* msg) {
  char node[mmp_node_name_len + 1];
  char device[mmp_device_name_len + 1];
  memcpy(node, mmp + mmp_node_name, mmp_node_name_len);
  node[mmp_node_name_len] = 0;
  memcpy(device, mmp + mmp_device_name, mmp_device_name_len);
  device[mmp_device_name_len] = 0;
  __ext4_warning(sb, function, line, "%s", msg);
  __ext4_warning(sb, function, line, "MMP failure info: last update time: %llu, last update node: %s, last update device: %s\n",
                 static_cast<unsigned long long>(get_le64(mmp + mmp_time)), node, device);
}

#define dump_mmp_msg(sb, mmp, msg) __dump_mmp_msg((sb), (mmp), __func__, __LINE__, (msg))

void put_name(u8* field, u32 len, const char* name) {
  memset(field, 0, len);
  strncpy(reinterpret_cast<char*>(field), name, len);
}

// Sleeps for seconds unless a signal comes; false when interrupted.
bool mmp_wait(u32 seconds) {
  schedule_timeout_interruptible(static_cast<s32>(seconds * HZ));
  return !signal_pending(get_current());
}

u32 random_sequence() {
  u32 seq;
  do {
    seq = get_random_int();
  } while (seq > mmp_seq_max);
  return seq;
}

// Reads the block again after the other holder's check; true when it
// still carries seq (else the mount fails, with the message given).
bool mmp_sequence_unchanged(super_block* sb, buffer_head** bh, u64 block, u32 seq) {
  if (read_mmp_block(sb, bh, block)) return false;
  const u8* mmp = reinterpret_cast<const u8*>((*bh)->b_data);
  if (ext4_le32(mmp + mmp_sequence) == seq) return true;
  __dump_mmp_msg(sb, mmp, "ext4_multi_mount_protect", __LINE__, "Device is already active on another node.");
  return false;
}

int kmmpd(void* data);

// The seconds since tick t.
u32 seconds_since(u32 t) { return (static_cast<u32>(jiffies) - t) / HZ; }

// Counts the sequence up at every update interval; stops when asked, when
// the feature is cleared, the volume is read-only, or another system
// wrote the block.
int kmmpd_loop(super_block* sb, buffer_head* bh, u32 update_interval) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* mmp = reinterpret_cast<u8*>(bh->b_data);
  u32 seq = 0;
  u32 failed_writes = 0;
  int retval = 0;
  while (!kthread_should_stop()) {
    seq = seq >= mmp_seq_max ? 1 : seq + 1;
    ext4_put_le32(mmp + mmp_sequence, seq);
    put_le64(mmp + mmp_time, get_seconds());
    u32 last_update = jiffies;
    retval = write_mmp_block(sb, bh);
    if (retval) {
      if (failed_writes % mmp_write_error_report == 0) __ext4_error(sb, "kmmpd", __LINE__, "Error writing to MMP block");
      failed_writes++;
    }
    if (!(ext4_le32(sbi->s_disk_super + s_incompat_features) & incompat_mmp)) {
      __ext4_warning(sb, "kmmpd", __LINE__, "kmmpd being stopped since MMP feature has been disabled.");
      return retval;
    }
    if (sb->s_flags & MS_RDONLY) {
      __ext4_warning(sb, "kmmpd", __LINE__, "kmmpd being stopped since filesystem has been remounted as readonly.");
      return retval;
    }
    u32 elapsed = static_cast<u32>(jiffies) - last_update;
    if (elapsed < update_interval * HZ) schedule_timeout_interruptible(static_cast<s32>(update_interval * HZ - elapsed));
    // A system that mounted the volume meanwhile would have changed the
    // block: read it back now and then.
    u32 diff = seconds_since(last_update);
    if (diff > ext4_le16(mmp + mmp_check_interval)) {
      buffer_head* bh_check = nullptr;
      int err = read_mmp_block(sb, &bh_check, bh->b_blocknr);
      if (err) {
        __ext4_error(sb, "kmmpd", __LINE__, "error reading MMP data: %d", err);
        brelse(bh_check);
        return retval;
      }
      const u8* seen = reinterpret_cast<const u8*>(bh_check->b_data);
      if (ext4_le32(seen + mmp_sequence) != seq ||
          memcmp(seen + mmp_node_name, mmp + mmp_node_name, mmp_node_name_len)) {
        dump_mmp_msg(sb, seen, "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
        __ext4_error(sb, "kmmpd", __LINE__, "abort");
        brelse(bh_check);
        return retval;
      }
      brelse(bh_check);
    }
    u32 check = mmp_check_mult * diff;
    if (check < mmp_min_check_interval) check = mmp_min_check_interval;
    if (check > mmp_max_check_interval) check = mmp_max_check_interval;
    ext4_put_le16(mmp + mmp_check_interval, static_cast<u16>(check));
  }
  // Released cleanly: the next mount need not wait.
  ext4_put_le32(mmp + mmp_sequence, mmp_seq_clean);
  put_le64(mmp + mmp_time, get_seconds());
  return write_mmp_block(sb, bh);
}

int kmmpd(void* data) {
  auto* mmpd = static_cast<ext4_mmpd_data*>(data);
  super_block* sb = mmpd->sb;
  buffer_head* bh = mmpd->bh;
  u8* mmp = reinterpret_cast<u8*>(bh->b_data);
  u32 update_interval = ext4_le16(EXT4_SB(sb)->s_disk_super + s_mmp_interval);
  u32 check = mmp_check_mult * update_interval;
  if (check < mmp_min_check_interval) check = mmp_min_check_interval;
  put_le64(mmp + mmp_time, get_seconds());
  ext4_put_le16(mmp + mmp_check_interval, static_cast<u16>(check));
  char device[BDEVNAME_SIZE];
  put_name(mmp + mmp_device_name, mmp_device_name_len, bdevname(sb->s_bdev, device));
  put_name(mmp + mmp_node_name, mmp_node_name_len, init_uts_ns.name.nodename);
  int retval = kmmpd_loop(sb, bh, update_interval);
  kfree(mmpd);
  brelse(bh);
  return retval;
}

}  // namespace

int ext4_multi_mount_protect(super_block* sb, u64 mmp_block) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  const char* fn = "ext4_multi_mount_protect";
  buffer_head* bh = nullptr;
  if (mmp_block < sbi->s_first_data_block || mmp_block >= ext4_blocks_count(sbi)) {
    __ext4_warning(sb, fn, __LINE__, "Invalid MMP block in superblock");
    return 1;
  }
  if (read_mmp_block(sb, &bh, mmp_block)) goto failed;
  {
    u8* mmp = reinterpret_cast<u8*>(bh->b_data);
    u32 interval = ext4_le16(sbi->s_disk_super + s_mmp_interval);
    if (interval < mmp_min_check_interval) interval = mmp_min_check_interval;
    u32 seq = ext4_le32(mmp + mmp_sequence);
    u32 wait_time = 0;
    if (seq == mmp_seq_fsck) {
      __dump_mmp_msg(sb, mmp, fn, __LINE__, "fsck is running on the filesystem");
      goto failed;
    }
    if (seq != mmp_seq_clean) {
      // Another holder may be alive: wait longer than its check interval
      // and see whether the number moved.
      if (ext4_le16(mmp + mmp_check_interval) > interval) interval = ext4_le16(mmp + mmp_check_interval);
      wait_time = mmp_check_mult * interval + 1;
      if (wait_time > interval + 60) wait_time = interval + 60;
      if (wait_time > 20) __ext4_warning(sb, fn, __LINE__, "MMP interval %u higher than expected, please wait.\n", wait_time * 2);
      if (!mmp_wait(wait_time)) {
        __ext4_warning(sb, fn, __LINE__, "MMP startup interrupted, failing mount\n");
        goto failed;
      }
      if (!mmp_sequence_unchanged(sb, &bh, mmp_block, seq)) goto failed;
      mmp = reinterpret_cast<u8*>(bh->b_data);
    }
    seq = random_sequence();
    ext4_put_le32(mmp + mmp_sequence, seq);
    if (write_mmp_block(sb, bh)) goto failed;
    if (!mmp_wait(wait_time)) {
      __ext4_warning(sb, fn, __LINE__, "MMP startup interrupted, failing mount\n");
      goto failed;
    }
    if (!mmp_sequence_unchanged(sb, &bh, mmp_block, seq)) goto failed;
  }
  {
    auto* mmpd = static_cast<ext4_mmpd_data*>(kmalloc(sizeof(ext4_mmpd_data), GFP_KERNEL));
    if (!mmpd) {
      __ext4_warning(sb, fn, __LINE__, "not enough memory for mmpd_data");
      goto failed;
    }
    mmpd->sb = sb;
    mmpd->bh = bh;
    char device[BDEVNAME_SIZE];
    bdevname(sb->s_bdev, device);
    put_name(reinterpret_cast<u8*>(bh->b_data) + mmp_device_name, mmp_device_name_len, device);
    task_struct* t = kthread_create(kmmpd, mmpd, "kmmpd-%s", device);
    if (IS_ERR(t)) {
      kfree(mmpd);
      __ext4_warning(sb, fn, __LINE__, "Unable to create kmmpd thread for %s.", sb->s_id);
      goto failed;
    }
    // Held until unmount: the thread may end on its own before that.
    get_task_struct(t);
    sbi->s_mmp_thread = t;
    wake_up_process(t);
  }
  return 0;

failed:
  brelse(bh);
  return 1;
}

void ext4_stop_mmpd(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_mmp_thread) return;
  kthread_stop(sbi->s_mmp_thread);
  put_task_struct(sbi->s_mmp_thread);
  sbi->s_mmp_thread = nullptr;
  // The block marked clean reaches the media with the unmount.
  blkdev_issue_flush(sb->s_bdev);
}

}  // namespace zelvo
