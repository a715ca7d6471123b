// Writeback of delayed blocks as the flusher and fsync ask for it: the
// page budget writepages raises so that runs stay long, and a stopped
// volume refusing writeback without touching the pages.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/splice.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/writeback.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 file_pages = 64;

// A file of file_pages delayed 4 KiB pages on a volume of 4 KiB blocks.
struct delayed_file {
  ktest::ext4_image img{"ext4_4k.img"};
  ktest::ext4_disk_mount m{img.bytes, img.size, "ext4", 0};
  ktest::own_files files;
  ktest::rooted_at root{m.mnt};
  file* f = nullptr;

  delayed_file() {
    KASSERT(m.mounted());
    f = filp_open("/budget", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    memset(buf, 'b', PAGE_SIZE);
    for (u32 i = 0; i < file_pages; ++i)
      KEXPECT_EQ(kernel_write(f, buf, PAGE_SIZE, static_cast<s64>(i) * PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
    kfree(buf);
    KEXPECT_EQ(reserved(), file_pages);
  }
  ~delayed_file() {
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(reserved(), 0u);
    filp_close(f, nullptr);
    task_work_run();
  }
  u32 reserved() const { return EXT4_I(file_inode(f))->i_reserved_data_blocks; }
  ext4_sb_info* sbi() const { return EXT4_SB(m.mnt->mnt_sb); }
};

// Background writeback of a whole file is raised to eight times its
// budget, at most max_writeback_mb_bump; a ranged or cyclic request to
// the dirty pages that follow its start, at most the same. The caller
// finds its budget lowered by what was written, not by the bump.
KTEST(ext4_da_writeback, the_page_budget_is_raised_for_long_runs) {
  static const struct {
    const char* what;
    u32 bump_mb;
    bool whole;
    bool cyclic;
    long budget;
    u32 written;
  } cases[] = {
      {"whole file", 128, true, false, 4, 32},
      {"whole file, bump limit", 0, true, false, 4, 4},
      {"range", 128, false, false, 4, file_pages},
      {"range, bump limit", 0, false, false, 4, 4},
      {"cyclic", 128, true, true, 4, file_pages},
  };
  for (const auto& c : cases) {
    delayed_file d;
    d.sbi()->s_max_writeback_mb_bump = c.bump_mb;
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = c.budget;
    wbc.range_start = 0;
    wbc.range_end = c.whole ? LLONG_MAX_WB : static_cast<s64>(file_pages) * PAGE_SIZE - 1;
    wbc.range_cyclic = c.cyclic;
    KEXPECT_EQ(do_writepages(d.f->f_mapping, &wbc), 0);
    u32 written = file_pages - d.reserved();
    KEXPECT_EQ(written, c.written);
    if (written != c.written) KEXPECT_STREQ(c.what, "");
    KEXPECT_EQ(wbc.nr_to_write, c.budget - static_cast<long>(written));
    KEXPECT_EQ(wbc.range_start, 0);
    KEXPECT_EQ(static_cast<bool>(wbc.range_cyclic), c.cyclic);
    d.sbi()->s_max_writeback_mb_bump = 128;
  }
}

// A stopped volume writes nothing back: the pages stay dirty with their
// reservation.
KTEST(ext4_da_writeback, an_aborted_volume_refuses_writeback) {
  delayed_file d;
  d.sbi()->s_mount_flags |= mount_flag_aborted;
  writeback_control wbc{};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = LONG_MAX_WB;
  wbc.range_end = LLONG_MAX_WB;
  KEXPECT_EQ(do_writepages(d.f->f_mapping, &wbc), -EROFS);
  KEXPECT_EQ(d.reserved(), file_pages);
  KEXPECT(mapping_tagged(d.f->f_mapping, PAGECACHE_TAG_DIRTY));
  d.sbi()->s_mount_flags &= ~mount_flag_aborted;
}

}  // namespace
}  // namespace zelvo
