// Free space, file control and direct I/O seen from MIPS programs
// (ext4_space): small files of one writer packed together, the allocator's
// group table under /proc, trims of the free space through a discarding
// disk, files moved in and out of data journalling, O_DIRECT transfers
// (through the page cache when data are journalled), and pages written
// through shared mappings, which get their blocks at fault time (a bus
// error on a full volume). The volumes are saved for e2fsck (the CTest
// check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {


namespace {

KTEST(ext4_space, programs_pack_trim_journal_and_transfer_directly) {
  static const struct {
    const char* image;
    const char* type;
    const char* mode;
    const char* options;
    const char* saved;
  } cases[] = {
      {"ext4_1k.img", "ext4", "pack", "", "ext4_1k-pack-rw.img"},
      {"ext4_4k.img", "ext4", "pack", "nodelalloc", "ext4_4k-pack-rw.img"},
      {"ext4_1k.img", "ext4", "trim", "", "ext4_1k-trim-rw.img"},
      {"ext4_4k.img", "ext4", "trim", "", "ext4_4k-trim-rw.img"},
      {"ext4_1k.img", "ext4", "journal", "", "ext4_1k-jflag-rw.img"},
      {"ext3_1k.img", "ext3", "journal", "data=writeback", "ext3_1k-jflag-rw.img"},
      {"ext4_1k.img", "ext4", "direct", "", "ext4_1k-direct-rw.img"},
      {"ext4_1k.img", "ext4", "direct", "data=journal", "ext4_1k-direct-journal-rw.img"},
      {"ext4_4k.img", "ext4", "direct", "nodelalloc", "ext4_4k-direct-rw.img"},
      {"ext2_1k.img", "ext2", "direct", "", "ext2_1k-direct-rw.img"},
      {"ext4_1k.img", "ext4", "mapped", "", "ext4_1k-mapped-rw.img"},
      {"ext4_4k.img", "ext4", "mapped", "nodelalloc", "ext4_4k-mapped-rw.img"},
      {"ext4_1k.img", "ext4", "mapped", "data=journal", "ext4_1k-mapped-journal-rw.img"},
      {"ext2_1k.img", "ext2", "mapped", "", "ext2_1k-mapped-rw.img"},
  };
  // Direct I/O sleeps with its plug held: the queue then runs from kblockd.
  blk_test::workers_up();
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    disk.rd.enable_discard(2, 1u << 16);
    ktest::exec_env env;
    if (!get_fs_type("proc")) proc_root_init();
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_space", "240", c.type, c.mode, c.options, "e4d");
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    // The failed checks, beside the case they failed in.
    if (run.status) KEXPECT_STREQ(run.output(), c.saved);
    if (!strcmp(c.mode, "trim")) KEXPECT(disk.discarded >= 128u);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

}  // namespace
}  // namespace zelvo
