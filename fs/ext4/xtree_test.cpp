// Extent trees two index levels deep through the system call: a MIPS
// program fragments a file until its tree has grown twice and a leaf and
// an index block have split together, then
// (in a second run on the same disk) splits extents in full leaves by
// punching holes, punches a range spanning many leaves, fills holes
// between extents and truncates, checking the file against a model, also
// after a fresh mount. Both volumes are saved for e2fsck (the CTest check
// "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// The volume mke2fs made is 12 MiB; its image stops after the last block
// that is not zeros.
constexpr u32 volume_size = 12u << 20;

// The depth of an inode's extent tree, read from the volume's bytes
// (1 KiB blocks, inode in group 0); -1 when its root is no tree.
int tree_depth(const u8* volume, u32 ino) {
  u32 inode_size = ext4_le16(volume + 1024 + 88);
  u32 table = ext4_le32(volume + 2048 + 8);
  const u8* root = volume + table * 1024 + (ino - 1) * inode_size + 40;
  return ext4_le16(root) == 0xF30A ? ext4_le16(root + 6) : -1;
}

// Runs the program's mode on the disk of minor 240: failed checks and the
// volume's errors go into the report.
void run_xtree(const char* mode, const char* options) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "ext4_xtree", "240", "ext4", mode, options);
  const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
  if (errors) KEXPECT_STREQ(errors, "");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  if (run.status) KEXPECT_STREQ(run.output(), "");
}

KTEST(ext4_xtree, trees_two_index_levels_deep_through_the_system_call) {
  static const struct {
    const char* options;
    const char* grown;
    const char* shrunk;
  } cases[] = {{"", "ext4_xtree-grow-rw.img", "ext4_xtree-shrink-rw.img"},
               {"nodelalloc", "ext4_xtree-nodelalloc-grow-rw.img", "ext4_xtree-nodelalloc-shrink-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_xtree.img");
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size, volume_size);
    run_xtree("grow", c.options);
    // The first file made on the volume.
    KEXPECT_EQ(tree_depth(disk.durable, 12), 2);
    zs_ktest_save_file(c.grown, disk.durable, volume_size);
    run_xtree("shrink", c.options);
    zs_ktest_save_file(c.shrunk, disk.durable, volume_size);
  }
}

}  // namespace
}  // namespace zelvo
