// Buffered writeback of ext4 files through the page-I/O layer: a write the
// disk refuses reaches fsync as -EIO, flags the page and names the blocks
// and the inode in the log, and leaves the block's old contents, with
// delayed allocation, without it, and in data=writeback mode.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 file_pages = 4;

// Writes the whole file with pages filled with fill.
bool write_file(file* f, u8* buf, u8 fill) {
  memset(buf, fill, file_pages * PAGE_SIZE);
  return kernel_write(f, reinterpret_cast<const char*>(buf), file_pages * PAGE_SIZE, 0) ==
         static_cast<ssize_t>(file_pages * PAGE_SIZE);
}

KTEST(ext4_pageio, refused_writeback_reaches_fsync_and_keeps_old_data) {
  static const char* const options[] = {"", "nodelalloc", "data=writeback"};
  u8* buf = static_cast<u8*>(kmalloc(file_pages * PAGE_SIZE, GFP_KERNEL));
  KASSERT(buf != nullptr);
  for (const char* opts : options) {
    ktest::ext4_image img("ext4_4k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, opts);
    KASSERT(m.mounted());
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      file* f = filp_open("/victim", O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      KEXPECT(write_file(f, buf, 0x11));
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      // The disk refuses the file's second block from now on.
      u64 pblk = 0;
      KASSERT(ext4_map_blocks_read(ino, 1, 1, &pblk, nullptr) == 1);
      m.disk.fail_write_first = pblk * (PAGE_SIZE / SECTOR_SIZE);
      m.disk.fail_write_end = m.disk.fail_write_first + PAGE_SIZE / SECTOR_SIZE;
      KEXPECT(write_file(f, buf, 0x22));
      u64 mark = ktest::log_mark();
      KEXPECT_EQ(vfs_fsync(f, 0), -EIO);
      const char* log = ktest::log_since(mark);
      char line[96];
      snprintf(line, sizeof line, "Buffer I/O error on device e4d, logical block %llu",
               static_cast<unsigned long long>(pblk));
      EXPECT_LOGGED(log, line);
      snprintf(line, sizeof line, "I/O error writing to inode %lu", static_cast<unsigned long>(ino->i_ino));
      EXPECT_LOGGED(log, line);
      page* pg = find_get_page(ino->i_mapping, 1);
      KASSERT(pg != nullptr);
      KEXPECT(PageError(pg));
      KEXPECT(!PageWriteback(pg));
      page_cache_release(pg);
      // The refused block holds what the first write left there.
      const u8* block = m.disk.rd.data + pblk * PAGE_SIZE;
      KEXPECT(block[0] == 0x11 && block[PAGE_SIZE - 1] == 0x11);
      m.disk.fail_write_first = m.disk.fail_write_end = 0;
      filp_close(f, nullptr);
      task_work_run();
    }
  }
  kfree(buf);
}

}  // namespace
}  // namespace zelvo
