// Errors found on ext4 volumes: the report, the record in the superblock's
// error area (checked on the disk's bytes, and by dumpe2fs in the CTest
// check "ext4-fsck" when ZELVO_KTEST_OUT names a directory), and the error
// behaviour a program sees: carry on, or a volume that turned read-only.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>

#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;
using ktest::exec_env;
using ktest::program_run;

// The wall clock set to a plausible date for a test: a time of 0 would
// read as "no error recorded" in the first-error fields.
struct wall_clock_at {
  timespec before;
  explicit wall_clock_at(s32 seconds) {
    before.tv_sec = static_cast<s32>(get_seconds());
    before.tv_nsec = 0;
    // Timekeeping on the jiffies clock, as the time tests leave it.
    timekeeping_init();
    timespec ts = {seconds, 0};
    do_settimeofday(&ts);
  }
  ~wall_clock_at() { do_settimeofday(&before); }
};

// The error area of the superblock a disk holds.
struct error_area {
  const u8* es;
  explicit error_area(const u8* disk) : es(disk + 1024) {}
  u32 count() const { return ext4_le32(es + s_error_count); }
  bool state_error() const { return ext4_le16(es + s_fs_state) & fs_state_error; }
  u32 first_time() const { return ext4_le32(es + s_first_error_time); }
  u32 first_inode() const { return ext4_le32(es + s_first_error_inode); }
  u32 first_line() const { return ext4_le32(es + s_first_error_line); }
  const char* first_function() const { return reinterpret_cast<const char*>(es + s_first_error_function); }
  u32 last_time() const { return ext4_le32(es + s_last_error_time); }
  u32 last_inode() const { return ext4_le32(es + s_last_error_inode); }
  u32 last_line() const { return ext4_le32(es + s_last_error_line); }
  u64 last_block() const { return ext4_le32(es + s_last_error_block) | u64{ext4_le32(es + s_last_error_block + 4)} << 32; }
  const char* last_function() const { return reinterpret_cast<const char*>(es + s_last_error_function); }
};

// The lines dumpe2fs -h must print for a saved volume (IMG.expect beside
// IMG), written from the area the test checked.
void save_with_expectations(const char* name, const u8* bytes, u32 size) {
  if (zs_ktest_save_file(name, bytes, size)) return;
  error_area a(bytes);
  char expect[512];
  char fn[33] = {};
  memcpy(fn, a.first_function(), 32);
  int n = snprintf(expect, sizeof expect, "FS Error count|%u\nFirst error function|%s\nFirst error line #|%u\n"
                   "First error inode #|%u\n", a.count(), fn, a.first_line(), a.first_inode());
  memcpy(fn, a.last_function(), 32);
  snprintf(expect + n, sizeof expect - static_cast<u32>(n), "Last error function|%s\nLast error line #|%u\n"
           "Last error inode #|%u\n", fn, a.last_line(), a.last_inode());
  char expect_name[96];
  snprintf(expect_name, sizeof expect_name, "%s.expect", name);
  zs_ktest_save_file(expect_name, reinterpret_cast<const u8*>(expect), static_cast<u32>(strlen(expect)));
}

// A program reads a file whose extent is damaged on a volume mounted
// read-write, then writes a new file: under errors=continue the write
// works; under errors=remount-ro (asked for, or the superblock's own
// behaviour) the journal stops and the write fails with EROFS. Either
// way the error is reported once and recorded for e2fsck to see.
KTEST(ext4_errors, a_damaged_file_under_each_error_behaviour) {
  static const char continued[] = "mount 0\nread -5\ncreate 5\numount 0\n";
  static const char stopped[] = "mount 0\nread -5\ncreate -30\numount 0\n";
  static const struct {
    const char* options;
    u16 behaviour;  // in the superblock
    const char* output;
    const char* saved;
  } cases[] = {
      {"", 1, continued, "ext4_1k-errors-continue.eimg"},
      {"", 2, stopped, "ext4_1k-errors-default-ro.eimg"},
      {"errors=remount-ro", 1, stopped, "ext4_1k-errors-remount-ro.eimg"},
      {"errors=continue", 2, continued, nullptr},
  };
  wall_clock_at clock(1700000000);
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::image_layout l(img);
    u32 ino = l.root_entry("big.bin");
    KASSERT(ino != 0u);
    // The first extent covers no blocks.
    ext4_put_le16(l.inode(ino) + block_map + 12 + 4, 0);
    ext4_put_le16(img.bytes + 1024 + s_error_behaviour, c.behaviour);
    img.fix_super_csum();
    ktest::loaded_disk disk(img.bytes, img.size);
    u64 mark = ktest::log_mark();
    {
      exec_env env;
      ktest::programs_namespace ns(env);
      program_run run(env, "ext4_errors", "240", "ext4", c.options, "damaged", "/mnt/big.bin");
      KEXPECT(run.ended);
      KEXPECT_STREQ(run.output(), c.output);
    }
    const char* log = ktest::log_since(mark);
    EXPECT_LOGGED(log, "EXT4-fs error (device e4d): ");
    EXPECT_LOGGED(log, ": comm ext4_errors: ");
    bool ro = c.output == stopped;
    KEXPECT_EQ(strstr(log, "EXT4-fs (e4d): Remounting filesystem read-only") != nullptr, ro);
    KEXPECT_EQ(strstr(log, "Aborting journal on device") != nullptr, ro);
    error_area a(disk.rd.data);
    KEXPECT(a.state_error());
    KEXPECT(a.count() >= 1);
    KEXPECT_EQ(a.first_inode(), ino);
    KEXPECT_EQ(a.last_inode(), ino);
    KEXPECT(a.first_function()[0] != 0);
    KEXPECT(a.first_time() != 0);
    KEXPECT(a.last_time() >= a.first_time());
    if (c.saved) save_with_expectations(c.saved, disk.rd.data, img.size);
  }
}

// A file's new bytes that the disk refuses when their transaction commits:
// by default ("data_err=ignore") the commit goes on with the metadata, the
// file's next fsync reports the error and the volume stays writable; with
// "data_err=abort" the journal stops and the volume takes no more changes.
KTEST(ext4_errors, ordered_data_that_fails_to_write) {
  static const struct {
    const char* options;
    bool stops;  // the journal aborts
    const char* output;
    const char* saved;
  } cases[] = {
      {"nodelalloc", false, "mount 0\noverwrite 16384\nfsync-other 0\nfsync -5\ncreate 5\numount 0\n",
       "ext4_1k-data-err-ignore-rw.img"},
      {"nodelalloc,data_err=abort,data_err=ignore", false,
       "mount 0\noverwrite 16384\nfsync-other 0\nfsync -5\ncreate 5\numount 0\n", nullptr},
      {"nodelalloc,data_err=abort", true,
       "mount 0\noverwrite 16384\nfsync-other -5\nfsync -5\ncreate -30\numount 0\n", nullptr},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::image_layout lay(img);
    ktest::loaded_disk disk(img.bytes, img.size);
    u64 block = 0;
    {
      exec_env env;
      ktest::programs_namespace ns(env);
      program_run run(env, "ext4_errors", "240", "ext4", c.options, "ordered-prepare");
      KEXPECT(run.ended);
      const char* at = strstr(run.output(), "block ");
      for (at = at ? at + 6 : ""; *at >= '0' && *at <= '9'; ++at) block = block * 10 + static_cast<u64>(*at - '0');
    }
    KEXPECT(block != 0u);
    if (!block) continue;
    u32 per_block = lay.bs / SECTOR_SIZE;
    disk.fail_write_first = block * per_block;
    disk.fail_write_end = (block + 16 * 1024 / lay.bs) * per_block;
    u64 mark = ktest::log_mark();
    {
      exec_env env;
      ktest::programs_namespace ns(env);
      program_run run(env, "ext4_errors", "240", "ext4", c.options, "ordered-fail");
      KEXPECT(run.ended);
      KEXPECT_STREQ(run.output(), c.output);
    }
    disk.fail_write_first = disk.fail_write_end = 0;
    const char* log = ktest::log_since(mark);
    EXPECT_LOGGED(log, "JBD2: Detected IO errors while flushing file data on e4d");
    KEXPECT_EQ(strstr(log, "Aborting journal on device") != nullptr, c.stops);
    if (c.saved) zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// A volume mounted from kernel code, its super block and journal.
struct mounted {
  ktest::ext4_disk_mount m;
  super_block* sb;
  mounted(ext4_image& img, int flags, const char* options)
      : m(img.bytes, img.size, "ext4", flags, options), sb(m.mounted() ? m.mnt->mnt_sb : nullptr) {}
  ext4_sb_info* sbi() const { return EXT4_SB(sb); }
  error_area area() const { return error_area(m.disk.rd.data); }
  bool journal_aborted() const { return sbi()->s_journal && is_journal_aborted(sbi()->s_journal); }
};

// The first error fills the first and the last fields; later ones change
// only the last fields and the count, keep the inode and block the last
// caller that knew them stored, and a name of 32 characters or more fills
// its field without a terminator. The daily report prints them back.
KTEST(ext4_errors, the_error_area_and_the_daily_report) {
  wall_clock_at clock(1700000000);
  ext4_image img("ext4_1k_nj.img");
  KASSERT(img.bytes != nullptr);
  mounted v(img, 0, "errors=continue");
  KASSERT(v.sb != nullptr);
  inode* root = v.m.mnt->mnt_root->d_inode;
  u64 mark = ktest::log_mark();
  __ext4_error(v.sb, "first_reporter", 11, "one %d", 1);
  error_area a = v.area();
  KEXPECT_EQ(a.count(), 1u);
  KEXPECT_STREQ(a.first_function(), "first_reporter");
  KEXPECT_STREQ(a.last_function(), "first_reporter");
  KEXPECT_EQ(a.first_line(), 11u);
  KEXPECT_EQ(a.first_inode(), 0u);
  KEXPECT(timer_pending(&v.sbi()->s_error_report_timer));
  u32 first_time = a.first_time();
  __ext4_error_inode(root, "second_reporter", 22, 77, "two");
  static const char long_name[] = "a_reporting_function_named_at_length_40";
  __ext4_error(v.sb, long_name, 33, "three");
  KEXPECT_EQ(a.count(), 3u);
  KEXPECT_STREQ(a.first_function(), "first_reporter");
  KEXPECT_EQ(a.first_time(), first_time);
  KEXPECT_EQ(a.first_line(), 11u);
  KEXPECT_EQ(memcmp(a.last_function(), long_name, 32), 0);
  KEXPECT_EQ(a.last_line(), 33u);
  KEXPECT_EQ(a.last_inode(), 2u);
  KEXPECT_EQ(a.last_block(), 77u);
  // Errors continue: the volume stays writable.
  KEXPECT(!(v.sb->s_flags & MS_RDONLY));
  KEXPECT(!(v.sbi()->s_mount_flags & mount_flag_aborted));
  print_daily_error_info(reinterpret_cast<unsigned long>(v.sb));
  const char* log = ktest::log_since(mark);
  EXPECT_LOGGED(log, "EXT4-fs error (device e4d): first_reporter:11: comm ");
  EXPECT_LOGGED(log, ": one 1\n");
  EXPECT_LOGGED(log, "EXT4-fs error (device e4d): second_reporter:22: inode #2: block 77: comm ");
  EXPECT_LOGGED(log, "EXT4-fs (e4d): error count: 3\n");
  char line[160];
  snprintf(line, sizeof line, "EXT4-fs (e4d): initial error at %u: first_reporter:11\n", first_time);
  EXPECT_LOGGED(log, line);
  snprintf(line, sizeof line, "EXT4-fs (e4d): last error at %u: %.32s:33: inode 2: block 77\n", a.last_time(),
           long_name);
  EXPECT_LOGGED(log, line);
}

// What each behaviour does to a writable volume with a journal, and that a
// read-only volume only reports and records.
KTEST(ext4_errors, behaviours_on_writable_and_read_only_volumes) {
  static const struct {
    const char* options;
    int flags;
    bool stops;  // journal aborted, volume aborted
    bool turns_ro;
  } cases[] = {
      {"errors=continue", 0, false, false},
      {"errors=remount-ro", 0, true, true},
      {"errors=remount-ro", MS_RDONLY, false, true},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    mounted v(img, c.flags, c.options);
    KASSERT(v.sb != nullptr);
    u64 mark = ktest::log_mark();
    ext4_error(v.sb, "as the table asks");
    const char* log = ktest::log_since(mark);
    KEXPECT_EQ(v.area().count(), 1u);
    KEXPECT_EQ(v.journal_aborted(), c.stops);
    KEXPECT_EQ(static_cast<bool>(v.sbi()->s_mount_flags & mount_flag_aborted), c.stops);
    KEXPECT_EQ(static_cast<bool>(v.sb->s_flags & MS_RDONLY), c.turns_ro);
    KEXPECT_EQ(strstr(log, "Remounting filesystem read-only") != nullptr, c.stops);
  }
}

// An abort stops a writable volume whatever the behaviour and records
// twice; on a read-only volume it records once. A read-only volume
// refusing a task outside any handle is not an error at all.
KTEST(ext4_errors, abort_and_standard_errors) {
  static const struct {
    int flags;
    u32 records;
  } aborts[] = {{0, 2}, {MS_RDONLY, 1}};
  for (const auto& c : aborts) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    mounted v(img, c.flags, "errors=continue");
    KASSERT(v.sb != nullptr);
    u64 mark = ktest::log_mark();
    __ext4_abort(v.sb, "aborter", 9, "Abort forced by user");
    KEXPECT_EQ(v.area().count(), c.records);
    KEXPECT(v.sb->s_flags & MS_RDONLY);
    EXPECT_LOGGED(ktest::log_since(mark), "EXT4-fs error (device e4d): aborter:9: Abort forced by user\n");
    KEXPECT_EQ(v.journal_aborted(), !c.flags);
  }
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  mounted v(img, MS_RDONLY, nullptr);
  KASSERT(v.sb != nullptr);
  u64 mark = ktest::log_mark();
  __ext4_std_error(v.sb, "refuser", 5, -EROFS);
  KEXPECT_EQ(v.area().count(), 0u);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  __ext4_std_error(v.sb, "failer", 6, -EIO);
  KEXPECT_EQ(v.area().count(), 1u);
  EXPECT_LOGGED(ktest::log_since(mark), "EXT4-fs error (device e4d) in failer:6: IO failure\n");

  char nbuf[16];
  static const struct {
    bool with_sb;
    int code;
    bool buffer;
    const char* words;
  } texts[] = {
      {true, -ENOMEM, true, "Out of memory"},    {true, -EIO, false, "IO failure"},
      {true, -EROFS, true, "Readonly filesystem"}, {false, -EROFS, true, "Journal has aborted"},
      {true, -EINVAL, true, "error 22"},          {true, -EINVAL, false, nullptr},
  };
  for (const auto& t : texts) {
    const char* got = ext4_decode_error(t.with_sb ? v.sb : nullptr, t.code, t.buffer ? nbuf : nullptr);
    if (t.words) KEXPECT_STREQ(got, t.words);
    else KEXPECT(got == nullptr);
  }
}

// An error found through an open file names its path, and keeps the
// block the last error stored; a later mount of a volume with recorded
// errors recalls them soon.
KTEST(ext4_errors, errors_through_a_file_and_the_reminder_after_mount) {
  wall_clock_at clock(1700000000);
  ext4_image img("ext4_1k_nj.img");
  KASSERT(img.bytes != nullptr);
  mounted v(img, 0, "errors=continue");
  KASSERT(v.sb != nullptr);
  {
    ktest::own_files files;
    ktest::rooted_at root(v.m.mnt);
    file* f = filp_open("/hello.txt", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    u32 ino = f->f_inode->i_ino;
    u64 mark = ktest::log_mark();
    __ext4_error_file(f, "filer", 44, 0, "seen through %s", "a file");
    __ext4_error_file(f, "filer", 45, 9, "with a block");
    char line[160];
    snprintf(line, sizeof line, "EXT4-fs error (device e4d): filer:44: inode #%u: comm ", ino);
    const char* log = ktest::log_since(mark);
    EXPECT_LOGGED(log, line);
    EXPECT_LOGGED(log, ": path /hello.txt: seen through a file\n");
    snprintf(line, sizeof line, "filer:45: inode #%u: block 9: comm ", ino);
    EXPECT_LOGGED(log, line);
    filp_close(f, nullptr);
    error_area a = v.area();
    KEXPECT_EQ(a.count(), 2u);
    KEXPECT_EQ(a.last_inode(), ino);
    KEXPECT_EQ(a.last_block(), 0u);
  }
  v.m.mount_again(0, "errors=continue");
  KASSERT(v.m.mounted());
  timer_list* t = &EXT4_SB(v.m.mnt->mnt_sb)->s_error_report_timer;
  KEXPECT(timer_pending(t));
  u32 left = t->expires - jiffies;
  // Five minutes, give or take the timer's slack: not the daily pace.
  KEXPECT(left > 290u * HZ && left < 302u * HZ);
}

// A superblock write that fails is reported once and leaves no mark: the
// next commit simply writes again, and speaks of an earlier error only
// when a write-error mark came back on the buffer meanwhile.
KTEST(ext4_errors, a_failed_superblock_write_is_reported_once) {
  ext4_image img("ext4_1k_nj.img");
  KASSERT(img.bytes != nullptr);
  mounted v(img, 0, nullptr);
  KASSERT(v.sb != nullptr);
  u64 mark = ktest::log_mark();
  v.m.disk.rd.fail_with = -EIO;
  KEXPECT_EQ(ext4_commit_super_home(v.sb, true), 1);
  v.m.disk.rd.fail_with = 0;
  KEXPECT_EQ(ext4_commit_super_home(v.sb, true), 0);
  const char* log = ktest::log_since(mark);
  const char* first = strstr(log, "EXT4-fs (e4d): I/O error while writing superblock\n");
  KEXPECT(first != nullptr);
  if (first && strstr(first + 20, "I/O error while writing superblock")) KEXPECT_STREQ(log, "");
  KEXPECT(!strstr(log, "previous I/O error"));
  bh_set(v.sbi()->s_sb_buffer, BHF_WRITE_ERROR);
  mark = ktest::log_mark();
  KEXPECT_EQ(ext4_commit_super_home(v.sb, true), 0);
  EXPECT_LOGGED(ktest::log_since(mark), "EXT4-fs (e4d): previous I/O error to superblock detected\n");
  KEXPECT(!buffer_write_io_error(v.sbi()->s_sb_buffer));
}

}  // namespace
}  // namespace zelvo
