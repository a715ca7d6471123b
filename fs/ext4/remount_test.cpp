// Remounting ext4 volumes between read-write and read-only: a program's
// writes fail while the volume is read-only and work again after, the
// read-only volume is clean on disk, and a volume that cannot be written
// stays read-only with every option as it was. The volumes are saved for
// e2fsck (the CTest check "ext4-fsck") when ZELVO_KTEST_OUT names a
// directory.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/iocontext.h>
#include <zelvo/ioprio.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mount.h>

#include "../../kernel/time/posix_timers_ktest.h"
#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::exec_env;
using ktest::ext4_image;
using ktest::program_run;

u16 disk_state(const u8* disk) { return ext4_le16(disk + 1024 + s_fs_state); }
bool disk_needs_recovery(const u8* disk) { return ext4_le32(disk + 1024 + s_incompat_features) & incompat_recover; }

// A program writes, remounts read-only (its next write fails with EROFS),
// remounts read-write and writes again; e2fsck finds the volume clean.
KTEST(ext4_remount, a_program_moves_a_volume_between_read_only_and_read_write) {
  static const struct {
    const char* image;
    const char* type;
    const char* remount_options;
    const char* saved;
  } cases[] = {
      {"ext4_1k.img", "ext4", "", "ext4_1k-remount-rw.img"},
      {"ext4_1k_nj.img", "ext4", "commit=9", "ext4_1k_nj-remount-rw.img"},
      {"ext2_1k.img", "ext2", "", "ext2_1k-remount-rw.img"},
      {"ext3_1k.img", "ext3", "data=ordered", "ext3_1k-remount-rw.img"},
  };
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    u64 mark = ktest::log_mark();
    {
      exec_env env;
      ktest::programs_namespace ns(env);
      program_run run(env, "ext4_errors", "240", c.type, "", "remount", c.remount_options);
      KEXPECT(run.ended);
      KEXPECT_STREQ(run.output(),
                    "mount 0\ncreate 5\nremount-ro 0\ncreate-ro -30\nremount-rw 0\ncreate-rw 5\nread 5\numount 0\n");
    }
    const char* log = ktest::log_since(mark);
    EXPECT_LOGGED(log, "EXT4-fs (e4d): re-mounted. Opts: \n");
    KEXPECT(!strstr(log, "EXT4-fs error"));
    KEXPECT_EQ(disk_state(disk.rd.data), fs_state_valid);
    KEXPECT(!disk_needs_recovery(disk.rd.data));
    zs_ktest_save_file(c.saved, disk.rd.data, img.size);
  }
}

// The superblock on disk as the volume moves: clean and without a log to
// replay while read-only, marked in use (and, with a journal, as needing
// recovery) while read-write.
KTEST(ext4_remount, the_superblock_follows_the_volume_state) {
  static const char* const images[] = {"ext4_1k.img", "ext4_1k_nj.img"};
  for (const char* name : images) {
    ext4_image img(name);
    KASSERT(img.bytes != nullptr);
    bool journal = ext4_le32(img.bytes + 1024 + s_compat_features) & compat_has_journal;
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    const u8* disk = m.disk.rd.data;
    KEXPECT_EQ(disk_needs_recovery(disk), journal);
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 0), 0);
    KEXPECT_EQ(disk_state(disk), fs_state_valid);
    KEXPECT(!disk_needs_recovery(disk));
    KEXPECT(EXT4_SB(sb)->s_journal == nullptr);
    u32 mounts = ext4_le16(disk + 1024 + s_mount_count);
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), 0);
    KEXPECT_EQ(disk_state(disk), 0);
    KEXPECT_EQ(disk_needs_recovery(disk), journal);
    KEXPECT_EQ(ext4_le16(disk + 1024 + s_mount_count), mounts + 1);
    KEXPECT_EQ(EXT4_SB(sb)->s_journal != nullptr, journal);
  }
}

// Volumes that may not become writable: each refusal gives its message
// and error, the volume stays read-only, and the options the remount
// asked for are undone.
KTEST(ext4_remount, refused_remounts_keep_the_volume_and_its_options) {
  static const struct {
    const char* what;
    void (*damage)(ext4_image* img);
    int flags;  // of the mount
    const char* options;
    int error;
    const char* message;
  } cases[] = {
      {"orphan chain", [](ext4_image* img) { img->put_le32(1024 + s_orphan_head, 12); }, MS_RDONLY,
       "commit=7,errors=remount-ro", -EINVAL,
       "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead"},
      {"unknown read-only feature",
       [](ext4_image* img) {
         img->put_le32(1024 + s_ro_compat_features, img->le32(1024 + s_ro_compat_features) | 0x40000);
       },
       MS_RDONLY, "commit=7,errors=remount-ro", -EROFS, "couldn't mount RDWR because of unsupported optional features (40000)"},
      {"descriptor checksum", [](ext4_image* img) { img->bytes[2048 + bg_checksum] ^= 0x5A; }, MS_RDONLY,
       "commit=7,errors=remount-ro", -EINVAL, "ext4_remount: Checksum for group 0 failed ("},
      {"other data mode", nullptr, 0, "commit=7,errors=remount-ro,data=journal", -EINVAL, "Cannot change data mode on remount"},
      {"unknown option", nullptr, 0, "commit=7,errors=remount-ro,frobnicate", -EINVAL,
       "Unrecognized mount option \"frobnicate\" or missing value"},
      {"journal device", nullptr, 0, "commit=7,errors=remount-ro,journal_dev=5", -EINVAL,
       "Cannot specify journal on remount"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    if (c.damage) c.damage(&img);
    img.fix_super_csum();
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", c.flags, "errors=continue");
    if (!m.mounted()) {
      KEXPECT_STREQ(c.what, "mounted");
      continue;
    }
    super_block* sb = m.mnt->mnt_sb;
    ext4_sb_info* sbi = EXT4_SB(sb);
    u32 opt = sbi->s_mount_opt;
    u32 commit = sbi->s_commit_interval;
    static char options[64];
    strlcpy(options, c.options, sizeof options);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(do_remount_sb(sb, 0, options, 0), c.error);
    EXPECT_LOGGED(ktest::log_since(mark), c.message);
    KEXPECT_EQ(sbi->s_mount_opt, opt);
    KEXPECT_EQ(sbi->s_commit_interval, commit);
    KEXPECT_EQ(sb->s_flags & MS_RDONLY, static_cast<u32>(c.flags));
  }
}

// The journal follows the options of each remount: nobarrier turns its
// cache flushes off, barrier back on.
KTEST(ext4_remount, the_journal_follows_barrier_options) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  KASSERT(j != nullptr);
  KEXPECT(j->j_status & jflag_barrier);
  static char nobarrier[] = "nobarrier";
  KEXPECT_EQ(do_remount_sb(sb, 0, nobarrier, 0), 0);
  KEXPECT(!(j->j_status & jflag_barrier));
  static char barrier[] = "barrier=1";
  KEXPECT_EQ(do_remount_sb(sb, 0, barrier, 0), 0);
  KEXPECT(j->j_status & jflag_barrier);
}

// The journal takes the batching bounds and the commit thread's I/O
// priority (best effort, at the given level) from the mount's options and
// from each remount's; a refused remount leaves them as they were.
KTEST(ext4_remount, the_journal_follows_batching_and_io_priority_options) {
  // A synchronous stop sleeps at least min_batch_time: the clock moves one
  // millisecond per round of the test.
  ktest::timers_fixture timers;
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  struct {
    const char* options;  // null: the mount itself
    int error;
    u32 min_us, max_us;
    int level;
  } cases[] = {
      {nullptr, 0, 100, 900, 6},
      {"max_batch_time=2000,journal_ioprio=1", 0, 100, 2000, 1},
      {"max_batch_time=0,min_batch_time=0", 0, 0, 15000, 1},
      {"min_batch_time=5,journal_ioprio=2,nosuchoption", -EINVAL, 0, 15000, 1},
  };
  KASSERT(ktest::run_in_thread([&] {
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "min_batch_time=100,max_batch_time=900,journal_ioprio=6");
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    KASSERT(j != nullptr && j->j_commit_task != nullptr);
    for (const auto& c : cases) {
      if (c.options) {
        static char options[64];
        strlcpy(options, c.options, sizeof options);
        KEXPECT_EQ(do_remount_sb(sb, 0, options, 0), c.error);
      }
      KEXPECT_EQ(j->j_min_batch_us, c.min_us);
      KEXPECT_EQ(j->j_max_batch_us, c.max_us);
      io_context* ioc = j->j_commit_task->io_context;
      KASSERT(ioc != nullptr);
      KEXPECT_EQ(static_cast<int>(ioc->ioprio), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, c.level));
    }
  }, 1000000, ktest::one_ms));
}

// Remount options that are accepted: the same data mode, or any data mode
// on a volume without a journal (with a warning); "abort" stops the volume
// at once, and a read-write remount then fails.
KTEST(ext4_remount, data_modes_and_abort_at_remount) {
  static const struct {
    const char* image;
    const char* options;
    int error;
    const char* message;  // or null
    bool stopped;
  } cases[] = {
      {"ext4_1k.img", "data=ordered", 0, nullptr, false},
      {"ext4_1k_nj.img", "data=journal", 0,
       "Remounting file system with no journal so ignoring journalled data option", false},
      {"ext4_1k.img", "abort", -EROFS, "Abort forced by user", true},
  };
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=continue");
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    static char options[32];
    strlcpy(options, c.options, sizeof options);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(do_remount_sb(sb, 0, options, 0), c.error);
    if (c.message) EXPECT_LOGGED(ktest::log_since(mark), c.message);
    KEXPECT_EQ(static_cast<bool>(sb->s_flags & MS_RDONLY), c.stopped);
    KEXPECT_EQ(static_cast<bool>(EXT4_SB(sb)->s_mount_flags & mount_flag_aborted), c.stopped);
  }
}

// A volume an error stopped stays read-only: a remount to read-write is
// refused with EROFS, and any remount runs the abort again.
KTEST(ext4_remount, a_stopped_volume_stays_read_only) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "errors=remount-ro");
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  ext4_error(sb, "stopping the volume");
  KEXPECT(sb->s_flags & MS_RDONLY);
  u32 count = ext4_le32(m.disk.rd.data + 1024 + s_error_count);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), -EROFS);
  EXPECT_LOGGED(ktest::log_since(mark), "Abort forced by user");
  KEXPECT(sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(ext4_le32(m.disk.rd.data + 1024 + s_error_count), count + 1);
}

}  // namespace
}  // namespace zelvo
