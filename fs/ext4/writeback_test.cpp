// A file's dirty pages on a disk reach the disk in the background: the
// disk registered its device with the writeback threads when it was added,
// and deleting the disk stops its flusher.
#include <zelvo/backing_dev.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/task_work.h>

#include "../../mm/ktest_writeback.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

bool bdi_listed(backing_dev_info* bdi) {
  backing_dev_info* it;
  list_for_each_entry(it, &bdi_list, bdi_list) {
    if (it == bdi) return true;
  }
  return false;
}

// True when the 4 KiB pattern is somewhere in the disk's bytes.
bool on_disk(const u8* disk, u32 size, const char* pattern) {
  for (u32 at = 0; at + 4096 <= size; at += 1024)
    if (!memcmp(disk + at, pattern, 4096)) return true;
  return false;
}

KTEST(ext4_writeback, dirty_pages_reach_the_disk_without_fsync) {
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ktest::writeback_threads threads(100, 300);  // every second, expired after 3 s
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  backing_dev_info* bdi = &m.disk.rd.q->backing_dev_info;
  KASSERT(bdi->dev != nullptr);
  KEXPECT_STREQ(dev_name(bdi->dev), "8:240");
  KEXPECT(bdi_listed(bdi));
  sysfs_dirent* link = sysfs_get_dirent(disk_to_dev(m.disk.rd.disk)->kobj.sd, nullptr, "bdi");
  KEXPECT(link != nullptr);
  sysfs_put(link);

  // Written from simulated memory, as every kernel buffer is.
  char* pattern = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  for (u32 i = 0; i < 4096; ++i) pattern[i] = static_cast<char>('a' + i % 23);
  task_struct* flusher = nullptr;
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/background", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(kernel_write(f, pattern, 4096, 0), 4096);
    address_space* mapping = file_inode(f)->i_mapping;
    // No sync of any kind: only the disk's flusher can write the page.
    long took = threads.run_until([&] {
      return !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) && !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK);
    }, 20000);
    KEXPECT(took >= 0);
    KEXPECT(on_disk(m.disk.rd.data, img.size, pattern));
    flusher = bdi->wb.task;
    if (flusher) get_task_struct(flusher);
    filp_close(f, nullptr);
    task_work_run();
  }
  kfree(pattern);
  m.unmount();
  // Deleting the disk stops its flusher, which sleeps: not in the test.
  KEXPECT(ktest::run_in_thread([&] { m.disk.remove(); }, 200000, ktest::tick_once));
  KEXPECT(bdi->dev == nullptr);
  KEXPECT(!bdi_listed(bdi));
  KASSERT(flusher != nullptr);
  KEXPECT(flusher->exit_state != 0);
  put_task_struct(flusher);
}

}  // namespace
}  // namespace zelvo
