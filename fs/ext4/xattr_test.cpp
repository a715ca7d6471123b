// Extended attributes: those debugfs set are read and listed by a MIPS
// program; the program's updates (in the inode, into and out of attribute
// blocks, removals, a file with a block unlinked) survive a fresh mount,
// and the volumes are saved for e2fsck with the values debugfs must read
// back (the CTest check "ext4-fsck"). Then the entry and block formats
// from kernel code: hashes, a shared block copied on change, damaged
// blocks refused.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;

struct loaded_disk : ktest::cached_disk {
  loaded_disk(const u8* bytes, u32 size) : cached_disk((ktest::ext4_up(), size / SECTOR_SIZE), 240, "e4d") {
    load(bytes, size);
    add();
  }
};

// Runs ext4_xattr in a mode; the failed checks and volume errors show in
// the report.
int run_xattr(const char* type, const char* mode, const char* options = "") {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_xattr", "240", type, mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  int status = run.ended ? run.status : -1;
  if (status) KEXPECT_STREQ(run.output(), "");
  return status;
}

KTEST(ext4_xattr, attributes_set_by_debugfs_are_read_and_updated) {
  static const struct {
    const char* image;
    const char* type;
  } cases[] = {{"ext4_xattr.img", "ext4"}, {"ext2_xattr.img", "ext2"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    KEXPECT_EQ(run_xattr(c.type, "read"), 0);
    KEXPECT_EQ(run_xattr(c.type, "nouser", "nouser_xattr"), 0);
    KEXPECT_EQ(run_xattr(c.type, "write"), 0);
    KEXPECT_EQ(run_xattr(c.type, "verify"), 0);
    char saved[64];
    strlcpy(saved, c.image, sizeof saved);
    saved[strlen(saved) - 4] = 0;
    strlcat(saved, "-rw.img", sizeof saved);
    zs_ktest_save_file(saved, disk.rd.data, img.size);
    // What debugfs must read from the saved volume: path, name, value.
    static const char expect[] =
        "/x1 user.a 123456789\n"
        "/x1 user.b second\n"
        "/x1 trusted.t tt\n"
        "/hello.txt user.color green\n"
        "/hello.txt trusted.note tval\n";
    strlcat(saved, ".ea", sizeof saved);
    zs_ktest_save_file(saved, reinterpret_cast<const u8*>(expect), sizeof expect - 1);
  }
}

}  // namespace
}  // namespace zelvo
