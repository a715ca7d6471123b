// Multiple-mount protection: read-write mounts of a volume made with
// "-O mmp" whose block says clean, in use by a checker, left live by a
// holder that crashed, or kept live by another system during the mount;
// while mounted the thread counts the block up, and a clean unmount marks
// it clean. A mounted-and-released volume is saved for e2fsck (the CTest
// check "ext4-fsck").
#include <zelvo/crc32.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <zelvo/utsname.h>

#include "../../kernel/ktest_tasks.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 seq_clean = 0xFF4D4D50;
constexpr u32 seq_fsck = 0xE24D4D50;

// The MMP block of a 1 KiB-block image held in bytes.
struct mmp_view {
  u8* bytes;
  u8* block() const { return bytes + ext4_le32(bytes + 1024 + s_mmp_block) * 1024; }
  u32 sequence() const { return ext4_le32(block() + 4); }
  // Stores a sequence and check interval as another system would, with
  // the block's checksum.
  void claim(u32 seq, u16 check_interval) const {
    ext4_put_le32(block() + 4, seq);
    ext4_put_le16(block() + 112, check_interval);
    u32 seed = __crc32c_le(~0u, bytes + 1024 + s_volume_uuid, 16);
    ext4_put_le32(block() + 1020, __crc32c_le(seed, block(), 1020));
  }
};

// Mounts read-write while the clock runs (the claim sleeps); between
// ticks, on_tick(ticks so far) may play another system. The ticks the
// mount took.
template <typename OnTick>
u32 mount_with_clock(ktest::ext4_disk_mount& m, OnTick on_tick) {
  u32 ticks = 0;
  KEXPECT(ktest::run_in_thread([&m] { m.mount_again(0); }, 200000, [&] {
    ktest::tick_once();
    on_tick(++ticks);
  }));
  return ticks;
}

KTEST(ext4_mmp, mount_claims_the_block_or_refuses) {
  static const struct {
    u32 seq;  // left in the block before the mount
    u16 check_interval;
    bool mounts;
    u32 min_ticks, max_ticks;  // the mount's waiting
    const char* log;  // a line the mount must log
    const char* saved;
  } cases[] = {
      {seq_clean, 5, true, 0, 100, "mounted filesystem", "ext4_mmp-rw.img"},
      {seq_fsck, 5, false, 0, 100, "fsck is running on the filesystem", nullptr},
      // A holder that crashed: its check interval waited out twice.
      {0x1234, 5, true, 22000, 23000, "mounted filesystem", nullptr},
      {0x1234, 30, true, 122000, 123000, "MMP interval 122 higher than expected, please wait.", nullptr},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_mmp.img");
    KASSERT(img.bytes != nullptr);
    mmp_view{img.bytes}.claim(c.seq, c.check_interval);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY);
    m.unmount();
    u64 mark = ktest::log_mark();
    u32 ticks = mount_with_clock(m, [](u32) {});
    KEXPECT_EQ(m.mounted(), c.mounts);
    KEXPECT(ticks >= c.min_ticks && ticks <= c.max_ticks);
    const char* log = ktest::log_since(mark);
    KEXPECT(strstr(log, c.log) != nullptr);
    if (!c.mounts) {
      KEXPECT(strstr(log, "MMP failure info: last update time") != nullptr);
      continue;
    }
    mmp_view now{m.disk.rd.data};
    KEXPECT(EXT4_SB(m.mnt->mnt_sb)->s_mmp_thread != nullptr);
    KEXPECT(now.sequence() != c.seq && now.sequence() <= 0xE24D4D4F);
    m.unmount();
    KEXPECT_EQ(mmp_view{m.disk.durable}.sequence(), seq_clean);
    if (c.saved) zs_ktest_save_file(c.saved, m.disk.durable, img.size);
  }
}

// Another system keeps the block live while this one waits: the mount is
// refused.
KTEST(ext4_mmp, a_live_holder_refuses_the_mount) {
  ktest::ext4_image img("ext4_mmp.img");
  KASSERT(img.bytes != nullptr);
  mmp_view{img.bytes}.claim(0x1234, 5);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY);
  m.unmount();
  u64 mark = ktest::log_mark();
  mmp_view disk{m.disk.rd.data};
  mount_with_clock(m, [&disk](u32 ticks) {
    if (ticks == 5000) disk.claim(0x1235, 5);
  });
  KEXPECT(!m.mounted());
  KEXPECT(strstr(ktest::log_since(mark), "Device is already active on another node.") != nullptr);
}

// While mounted the thread counts the sequence up once per interval and
// names this system and the device.
KTEST(ext4_mmp, thread_updates_the_block_while_mounted) {
  ktest::ext4_image img("ext4_mmp.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  mmp_view disk{m.disk.rd.data};
  auto run_clock = [](s32 ticks) {
    KEXPECT(ktest::run_in_thread([ticks] { schedule_timeout_uninterruptible(ticks); }, ticks + 100000, ktest::tick_once));
  };
  run_clock(1000);
  u32 first = disk.sequence();
  run_clock(11000);
  KEXPECT_EQ(disk.sequence(), first + 2);
  KEXPECT_STREQ(reinterpret_cast<const char*>(disk.block() + 16), init_uts_ns.name.nodename);
  KEXPECT_STREQ(reinterpret_cast<const char*>(disk.block() + 80), "e4d");
  m.unmount();
  KEXPECT_EQ(mmp_view{m.disk.durable}.sequence(), seq_clean);
}

KTEST(ext4_mmp, block_outside_the_volume_refuses_the_mount) {
  ktest::ext4_image img("ext4_mmp.img");
  KASSERT(img.bytes != nullptr);
  img.put_le32(1024 + s_mmp_block, img.le32(1024 + s_block_count_lo) + 5);
  img.fix_super_csum();
  u64 mark = ktest::log_mark();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KEXPECT(!m.mounted());
  KEXPECT(strstr(ktest::log_since(mark), "Invalid MMP block in superblock") != nullptr);
}

}  // namespace
}  // namespace zelvo
