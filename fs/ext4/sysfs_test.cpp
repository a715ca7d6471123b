// /sys/fs/ext4 seen from a MIPS program (ext4_sysfs): the volume's
// tunables and statistics, the error trigger, the feature files and
// remounts; here, the error the trigger raised, the refused remounts'
// messages, the write statistics the unmount stored in the superblock, and
// the volume saved for e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "../sysfs/ktest_sysfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

u32 count_of(const char* text, const char* what) {
  u32 n = 0;
  for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) ++n;
  return n;
}

KTEST(ext4_sysfs, volume_directory_tunables_statistics_and_error_trigger) {
  // sysfs and /sys/fs, as start-up makes them.
  ktest::sysfs_test_mnt();
  if (!fs_kobj) fs_kobj = kobject_create_and_add("fs", nullptr);
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  u32 lifetime_at = 1024 + s_lifetime_kbytes_written;
  u64 lifetime_before = img.le32(lifetime_at) | static_cast<u64>(img.le32(lifetime_at + 4)) << 32;
  ktest::loaded_disk disk(img.bytes, img.size);
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  {
    ktest::program_run run(env, "ext4_sysfs", "240", "e4d");
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
  }
  const char* log = ktest::log_since(mark);
  // Only the written text raised an error; the empty line did not, and
  // errors=continue kept the volume writable.
  KEXPECT_EQ(count_of(log, "EXT4-fs error"), 1u);
  KEXPECT(strstr(log, "EXT4-fs error (device e4d): trigger_test_error:") != nullptr);
  KEXPECT(strstr(log, "comm ext4_sysfs: sysfs says hello\n") != nullptr);
  // Remounts that would change the journal said why they were refused.
  KEXPECT(strstr(log, "EXT4-fs (e4d): Cannot change data mode on remount\n") != nullptr);
  KEXPECT(strstr(log, "EXT4-fs (e4d): Cannot specify journal on remount\n") != nullptr);
  u64 lifetime_after = ext4_le32(disk.durable + lifetime_at) | static_cast<u64>(ext4_le32(disk.durable + lifetime_at + 4)) << 32;
  KEXPECT(lifetime_after >= lifetime_before + 64);
  zs_ktest_save_file("ext4_1k-sysfs-rw.img", disk.durable, img.size);
}

}  // namespace
}  // namespace zelvo
