// Online discard, seen from a MIPS program (ext4_discard) on a disk that
// discards: mounted with "discard", the blocks of a removed file are sent to
// the device, at once on a volume without a journal and only once the
// transaction that freed them has committed on one with a journal (before
// that, a crash would bring the file back with its blocks). Without the
// option nothing is discarded. The volumes are saved for e2fsck (the CTest
// check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

// The number after "block " in a program's output, or 0.
u64 reported_block(const char* out) {
  const char* p = strstr(out, "block ");
  u64 n = 0;
  for (p = p ? p + 6 : ""; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<u64>(*p - '0');
  return n;
}

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

KTEST(ext4_discard, freed_blocks_reach_the_disk_after_their_commit) {
  static const struct {
    const char* image;
    const char* type;
    const char* options;
    bool discards;    // the removed file's blocks are discarded by the sync
    bool at_once;     // already when the file is removed
    const char* saved;
  } cases[] = {
      {"ext4_1k.img", "ext4", "discard", true, false, "ext4_1k-discard-rw.img"},
      {"ext4_1k.img", "ext4", "discard,nodelalloc", true, false, "ext4_1k-discard-nodelalloc-rw.img"},
      {"ext3_1k.img", "ext3", "discard,data=journal", true, false, "ext3_1k-discard-journal-rw.img"},
      {"ext4_bigalloc.img", "ext4", "discard", true, false, "ext4_bigalloc-discard-rw.img"},
      {"ext4_1k_nj.img", "ext4", "discard", true, true, "ext4_1k_nj-discard-rw.img"},
      {"ext4_4k.img", "ext4", "discard,nodelalloc", true, true, "ext4_4k-discard-rw.img"},
      {"ext2_1k.img", "ext2", "discard", true, true, "ext2_1k-discard-rw.img"},
      {"ext4_1k.img", "ext4", "discard,nodiscard", false, false, "ext4_1k-nodiscard-rw.img"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::image_layout lay(img);
    ktest::loaded_disk disk(img.bytes, img.size);
    disk.rd.enable_discard(2, 1u << 16);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    u64 block = 0;
    {
      ktest::program_run run(env, "ext4_discard", "240", c.type, c.options, "free");
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), c.saved);
      block = reported_block(run.output());
    }
    KEXPECT(block != 0u);
    const u32 file_bytes = 256 * 1024;
    const u8* blocks = disk.rd.data + block * lay.bs;
    bool inside = block * lay.bs + file_bytes <= img.size;
    KEXPECT(inside);
    if (!inside) continue;
    // A transaction not yet committed leaves the blocks as they were.
    char got[96], want[96];
    snprintf(got, sizeof got, "%s %s: discarded %d zeroed %d", c.image, c.options,
             disk.discarded >= file_bytes / SECTOR_SIZE, all_zero(blocks, file_bytes));
    snprintf(want, sizeof want, "%s %s: discarded %d zeroed %d", c.image, c.options, c.at_once, c.at_once);
    KEXPECT_STREQ(got, want);
    {
      ktest::program_run run(env, "ext4_discard", "240", c.type, c.options, "sync");
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), c.saved);
    }
    if (c.discards) {
      KEXPECT(disk.discarded >= file_bytes / SECTOR_SIZE);
      KEXPECT(all_zero(blocks, file_bytes));
    } else {
      KEXPECT_EQ(disk.discarded, 0u);
      KEXPECT(!all_zero(blocks, file_bytes));
    }
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, c.saved);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
