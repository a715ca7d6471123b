// Growing mounted volumes from MIPS programs (ext4_resize): images made
// for a smaller device on a larger RAM disk, grown by the resize requests
// as resize2fs makes them, with and without flex groups, without a journal,
// with meta groups, and converted to meta groups on the way. The volumes are saved for
// e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"
#include "resize.h"

namespace zelvo {

namespace {

KTEST(ext4_resize, programs_grow_mounted_volumes) {
  static const struct {
    const char* image;
    const char* mode;
    const char* saved;
    const char* log;  // a line the kernel must have logged
    u32 disk_mib;
  } cases[] = {
      {"ext4_grow.img", "grow", "ext4_grow-rw.img", "will only finish group", 7},
      {"ext4_grow_noflex.img", "add", "ext4_grow_noflex-rw.img", "Block bitmap same as inode bitmap", 7},
      {"ext4_grow_uninit.img", "grow", "ext4_grow_uninit-rw.img", "resized filesystem to 7168", 7},
      {"ext4_grow_meta.img", "grow", "ext4_grow_meta-rw.img", "resized filesystem to 7168", 7},
      {"ext4_grow_plain.img", "grow", "ext4_grow_plain-rw.img", "Converting file system to meta_bg", 7},
      // One reserved descriptor block: grown up to what it describes, then
      // converted to meta groups for the rest.
      {"ext4_grow_small.img", "grow", "ext4_grow_small-rw.img", "Converting file system to meta_bg", 9},
  };
  for (const auto& c : cases) {
    u32 grown_disk = c.disk_mib << 20;
    char blocks[16];
    snprintf(blocks, sizeof blocks, "%u", grown_disk / 1024);
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size, grown_disk);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_resize", "240", c.mode, blocks);
    const char* log = ktest::log_since(mark);
    const char* errors = strstr(log, "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(strstr(log, c.log) != nullptr);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    zs_ktest_save_file(c.saved, disk.durable, grown_disk);
  }
}

KTEST(ext4_resize, one_resize_at_a_time_and_backups_in_order) {
  ktest::ext4_image img("ext4_grow.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  KEXPECT_EQ(ext4_resize_begin(sb), 0);
  KEXPECT_EQ(ext4_resize_begin(sb), -EBUSY);
  ext4_resize_end(sb);
  // A volume with errors on record is not grown.
  EXT4_SB(sb)->s_mount_state |= fs_state_error;
  KEXPECT_EQ(ext4_resize_begin(sb), -EPERM);
  EXT4_SB(sb)->s_mount_state &= static_cast<u16>(~fs_state_error);
  KEXPECT_EQ(ext4_resize_begin(sb), 0);
  ext4_resize_end(sb);

  static const u32 sparse[] = {1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343, 625, 729};
  u32 three = 1, five = 5, seven = 7;
  for (u32 want : sparse) KEXPECT_EQ(ext4_list_backups(sb, &three, &five, &seven), want);
  // Past the largest group number the walk stays at the end.
  three = 0xC0000000u;
  five = seven = 0xFFFFFFFFu;
  KEXPECT_EQ(ext4_list_backups(sb, &three, &five, &seven), 0xC0000000u);
  KEXPECT_EQ(ext4_list_backups(sb, &three, &five, &seven), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zelvo
