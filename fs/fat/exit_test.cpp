// Exit of vfat, of the FAT slabs and of the character sets: everything
// start-up registered or created goes, no object of a used volume is left
// behind in the slabs, and start-up then works again.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/binfmts.h>
#include <zelvo/ktest_log.h>
#include <zelvo/nls.h>
#include <zelvo/open_calls.h>
#include <zelvo/task_work.h>

#include "../../mm/slab.h"
#include "ktest_fat.h"

namespace zelvo {

ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);

namespace {

using ktest::fat_disk;
using ktest::fat_kernel_mount;

constexpr const char* name = "/a file with a long name.bin";
constexpr u32 size = 3 * 4096 + 100;  // several clusters: the chain cache fills

bool slab_exists(const char* wanted) {
  for_each_slab_cache(c) if (!strcmp(c->name, wanted)) return true;
  return false;
}

bool set_registered(const char* charset) {
  nls_table* t = load_nls(charset);
  unload_nls(t);
  return t != nullptr;
}

u8 pattern(u32 i) { return static_cast<u8>(i * 7 + 3); }

// Mounts the disk, then writes the file (write) or checks it (read);
// unmounts before returning.
int use_volume(fat_disk& d, bool write) {
  fat_kernel_mount m(*d.disk, 0, "iocharset=iso8859-15,codepage=437");
  if (!m.mounted()) return static_cast<int>(PTR_ERR(m.mnt));
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::kernel_args args;
  u8* buf = reinterpret_cast<u8*>(args.buffer(size));
  file* f = filp_open(name, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int err = 0;
  if (write) {
    for (u32 i = 0; i < size; ++i) buf[i] = pattern(i);
    s64 pos = 0;
    if (__kernel_write(f, reinterpret_cast<const char*>(buf), size, &pos) != static_cast<ssize_t>(size)) err = -EIO;
  } else {
    if (kernel_read(f, 0, reinterpret_cast<char*>(buf), size) != static_cast<int>(size)) err = -EIO;
    for (u32 i = 0; i < size && !err; ++i)
      if (buf[i] != pattern(i)) err = -EBADMSG;
  }
  filp_close(f, nullptr);
  task_work_run();
  return err;
}

KTEST(fat_exit, exit_takes_back_start_up_which_then_runs_again) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  KASSERT_EQ(use_volume(d, true), 0);

  u64 mark = ktest::log_mark();
  exit_vfat_fs();
  exit_fat_fs();
  exit_nls_tables();
  // A volume used before exit leaves no inode or chain run in the slabs.
  KEXPECT(strstr(ktest::log_since(mark), "still has objects") == nullptr);
  KEXPECT(!slab_exists("fat_cache"));
  KEXPECT(!slab_exists("fat_inode_cache"));
  fs_type* t = get_fs_type("vfat");
  KEXPECT(t == nullptr);
  if (t) put_filesystem(t);
  static const char* const sets[] = {"cp437", "ascii", "iso8859-1", "iso8859-15", "utf8"};
  for (const char* set : sets) KEXPECT(!set_registered(set));
  // A second exit finds nothing left to take back.
  exit_vfat_fs();
  exit_fat_fs();
  exit_nls_tables();

  KASSERT_EQ(init_vfat_fs(), 0);
  KEXPECT(slab_exists("fat_cache"));
  KEXPECT(slab_exists("fat_inode_cache"));
  for (const char* set : sets) KEXPECT(set_registered(set));
  KEXPECT_EQ(use_volume(d, false), 0);
  KEXPECT(strstr(ktest::log_since(mark), "FAT-fs (") == nullptr);
}

}  // namespace
}  // namespace zelvo
