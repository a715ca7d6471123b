// Inode writeback and the sync calls, on a small file system whose
// writepage, write_inode and sync_fs record what they are asked to do.
#include <zelvo/backing_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/string.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/proc_fs.h>
#include <zelvo/writeback.h>

#include "../mm/ktest_pagecache.h"
#include "../drivers/base/ktest_base.h"
#include "../kernel/ktest_tasks.h"
#include "../mm/backing_dev_internal.h"
#include "ktest_user.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

using ktest::own_files;
using ktest::test_mount;

// What the file system was asked to write, in order.
struct wb_log {
  struct {
    u32 ino;
    u32 index;  // ~0u for the inode's metadata
    int sync_mode;
  } calls[64];
  int n;
  int sync_fs[4];  // the wait flags of sync_fs calls
  int n_sync_fs;
  int fsync_datasync;
  s64 fsync_start, fsync_end;
  void add(u32 ino, u32 index, int mode) {
    if (n < 64) calls[n++] = {ino, index, mode};
  }
  int count(u32 ino, u32 index) const {
    int c = 0;
    for (int i = 0; i < n; i++) c += calls[i].ino == ino && calls[i].index == index;
    return c;
  }
};
wb_log wlog;
constexpr u32 META = ~0u;

int wbfs_writepage(page* pg, writeback_control* wbc) {
  auto* mapping = static_cast<address_space*>(pg->mapping);
  wlog.add(mapping->host->i_ino, pg->index, wbc->sync_mode);
  set_page_writeback(pg);
  unlock_page(pg);
  end_page_writeback(pg);
  return 0;
}

int wbfs_write_inode(inode* inode, writeback_control* wbc) {
  wlog.add(inode->i_ino, META, wbc->sync_mode);
  return 0;
}

int wbfs_sync_fs(super_block*, int wait) {
  if (wlog.n_sync_fs < 4) wlog.sync_fs[wlog.n_sync_fs++] = wait;
  return 0;
}

int wbfs_fsync(file* f, s64 start, s64 end, int datasync) {
  wlog.fsync_datasync = datasync;
  wlog.fsync_start = start;
  wlog.fsync_end = end;
  return filemap_write_and_wait_range(f->f_mapping, start, end);
}

const address_space_operations wbfs_aops = {
    .writepage = wbfs_writepage,
    .readpage = simple_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nullptr,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const super_operations wbfs_sops = {.write_inode = wbfs_write_inode, .sync_fs = wbfs_sync_fs};
file_operations wbfs_fops = {.fsync = wbfs_fsync};
backing_dev_info wbfs_bdi = {.name = "wbfs", .ra_pages = 0, .capabilities = 0};

int wbfs_fill(super_block* sb, void*, int) {
  sb->s_op = &wbfs_sops;
  sb->s_bdi = &wbfs_bdi;
  inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}
dentry* wbfs_mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, wbfs_fill); }
fs_type wbfs_type = {.name = "zt_wbfs", .fs_flags = 0, .mount = wbfs_mount, .kill_sb = kill_anon_super,
                     .owner = nullptr, .next = nullptr, .fs_supers = {}};

// A mounted instance; files are hashed inodes with the recording
// operations, named in the root so that they can be opened.
struct wbfs {
  test_mount m{&wbfs_type};
  wbfs() {
    static bool ready;
    if (!ready) ready = bdi_init(&wbfs_bdi) == 0;
    wlog = {};
  }
  ~wbfs() {
    shrink_dcache_sb(m.sb());
  }
  inode* new_file(u32 ino, u16 mode = S_IFREG | 0644) {
    inode* i = new_inode(m.sb());
    i->i_ino = ino;
    i->i_mode = mode;
    i->i_mapping->a_ops = &wbfs_aops;
    i->i_mapping->bdi = &wbfs_bdi;
    i->i_fop = &wbfs_fops;
    insert_inode_hash(i);
    return i;
  }
  void dirty_page(inode* i, u32 index) {
    page* pg = grab_cache_page_write_begin(i->i_mapping, index, 0);
    SetPageUptodate(pg);
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
  }
  // An open file on a new inode, installed as a descriptor.
  int open_fd(u32 ino, u16 mode = S_IFREG | 0644) {
    inode* i = new_file(ino, mode);
    char name[16];
    snprintf(name, sizeof(name), "f%u", ino);
    dentry* d = d_alloc_name(m.mnt->mnt_root, name);
    d_instantiate(d, i);
    path p = {mntget(m.mnt), d};
    file* f = alloc_file(&p, FM_READ | FM_WRITE, &wbfs_fops);
    int fd = get_unused_fd();
    fd_install(static_cast<u32>(fd), f);
    return fd;
  }
  // Unlinked, so that the last reference evicts it.
  void drop(inode* i) {
    truncate_inode_pages(i->i_mapping, 0);
    i->i_nlink = 0;
    iput(i);
  }
};

bool on_list(inode* i, list_head* head) {
  list_head* it;
  for (it = head->next; it != head; it = it->next)
    if (it == &i->i_wb_list) return true;
  return false;
}

KTEST(fs_writeback, dirtying_queues_hashed_inodes_once_by_age) {
  wbfs fs;
  inode* a = fs.new_file(10);
  inode* b = fs.new_file(11);
  inode* loose = new_inode(fs.m.sb());  // never hashed
  mark_inode_dirty(a);
  u32 age = a->dirtied_when;
  mark_inode_dirty(b);
  // Dirtying again, even in another way, keeps the inode's age and place.
  __mark_inode_dirty(a, I_DIRTY_PAGES);
  KEXPECT_EQ(a->dirtied_when, age);
  KEXPECT(on_list(a, &wbfs_bdi.wb.b_dirty));
  KEXPECT_EQ(wbfs_bdi.wb.b_dirty.next, &b->i_wb_list);  // newest first
  KEXPECT_EQ(a->i_state & I_DIRTY, I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES);
  mark_inode_dirty(loose);
  KEXPECT(list_empty(&loose->i_wb_list));
  // Writing an inode takes it off the lists once it is clean.
  KEXPECT_EQ(write_inode_now(a, 1), 0);
  KEXPECT(list_empty(&a->i_wb_list));
  KEXPECT_EQ(a->i_state & I_DIRTY, 0u);
  KEXPECT_EQ(wlog.count(10, META), 1);
  KEXPECT_EQ(wlog.count(11, META), 0);
  fs.drop(a);
  fs.drop(b);
  iput(loose);
  KEXPECT(!bdi_has_dirty_io(&wbfs_bdi));
}

KTEST(fs_writeback, passes_leave_a_super_block_held_by_a_mount_change_dirty) {
  wbfs held;
  wbfs other;  // a second instance on the same device
  inode* a = held.new_file(40);
  inode* b = other.new_file(41);
  held.dirty_page(a, 0);
  other.dirty_page(b, 0);
  super_block* sb = held.m.sb();
  down_write(&sb->s_umount);
  KEXPECT_EQ(try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE), 0);
  // The device's pass writes the other super block and leaves the held
  // one's inode dirty for later.
  KEXPECT_EQ(writeback_inodes_wb(&wbfs_bdi.wb, 1024, WB_REASON_BACKGROUND), 1);
  KEXPECT_EQ(wlog.count(41, 0), 1);
  KEXPECT_EQ(wlog.count(40, 0), 0);
  KEXPECT(on_list(a, &wbfs_bdi.wb.b_dirty));
  up_write(&sb->s_umount);
  KEXPECT_EQ(try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE), 1);
  KEXPECT_EQ(wlog.count(40, 0), 1);
  // While the device is writing back, the call leaves the work to it.
  held.dirty_page(a, 1);
  __atomic_store_n(&wbfs_bdi.wb_running, true, __ATOMIC_RELEASE);
  KEXPECT_EQ(try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE), 1);
  __atomic_store_n(&wbfs_bdi.wb_running, false, __ATOMIC_RELEASE);
  KEXPECT_EQ(wlog.count(40, 1), 0);
  KEXPECT_EQ(writeback_inodes_wb(&wbfs_bdi.wb, 1024, WB_REASON_BACKGROUND), 1);
  KEXPECT_EQ(wlog.count(40, 1), 1);
  held.drop(a);
  other.drop(b);
}

KTEST(fs_writeback, sync_inodes_sb_writes_data_then_metadata_and_waits) {
  wbfs fs;
  inode* a = fs.new_file(20);
  inode* b = fs.new_file(21);
  fs.dirty_page(a, 0);
  fs.dirty_page(a, 5);
  fs.dirty_page(b, 2);
  __mark_inode_dirty(b, I_DIRTY_SYNC);
  sync_inodes_sb(fs.m.sb());
  KEXPECT_EQ(wlog.n, 4);
  KEXPECT_EQ(wlog.count(20, 0) + wlog.count(20, 5) + wlog.count(21, 2), 3);
  KEXPECT_EQ(wlog.count(21, META), 1);
  // Pages of an inode come before its metadata; all with integrity.
  KEXPECT_EQ(wlog.calls[wlog.n - 1].index, META);
  for (int i = 0; i < wlog.n; i++) KEXPECT_EQ(wlog.calls[i].sync_mode, static_cast<int>(WB_SYNC_ALL));
  KEXPECT(!bdi_has_dirty_io(&wbfs_bdi));
  KEXPECT(!mapping_tagged(a->i_mapping, PAGECACHE_TAG_DIRTY));
  // Nothing dirty: a second pass writes nothing.
  wlog.n = 0;
  writeback_inodes_sb(fs.m.sb(), WB_REASON_SYNC);
  KEXPECT_EQ(wlog.n, 0);
  fs.drop(a);
  fs.drop(b);
}

KTEST(fs_writeback, sync_writes_every_file_system_and_its_metadata) {
  wbfs fs;
  inode* a = fs.new_file(30);
  fs.dirty_page(a, 1);
  KEXPECT_EQ(sys_sync(), 0);
  KEXPECT_EQ(wlog.count(30, 1), 1);
  KEXPECT_EQ(wlog.n_sync_fs, 2);
  KEXPECT_EQ(wlog.sync_fs[0], 0);
  KEXPECT_EQ(wlog.sync_fs[1], 1);
  KEXPECT(!bdi_has_dirty_io(&wbfs_bdi));
  fs.drop(a);
}

KTEST(fs_writeback, fsync_fdatasync_and_syncfs) {
  wbfs fs;
  own_files files;
  int fd = fs.open_fd(40);
  KEXPECT_EQ(sys_fdatasync(static_cast<u32>(fd)), 0);
  KEXPECT_EQ(wlog.fsync_datasync, 1);
  KEXPECT_EQ(wlog.fsync_start, 0);
  KEXPECT_EQ(wlog.fsync_end, LLONG_MAX_WB);
  KEXPECT_EQ(sys_fsync(static_cast<u32>(fd)), 0);
  KEXPECT_EQ(wlog.fsync_datasync, 0);
  KEXPECT_EQ(sys_fsync(999), -EBADF);
  KEXPECT_EQ(sys_syncfs(999), -EBADF);
  // syncfs: both rounds of sync_fs; none on a read-only file system.
  KEXPECT_EQ(sys_syncfs(static_cast<u32>(fd)), 0);
  KEXPECT_EQ(wlog.n_sync_fs, 2);
  fs.m.sb()->s_flags |= MS_RDONLY;
  KEXPECT_EQ(sys_syncfs(static_cast<u32>(fd)), 0);
  KEXPECT_EQ(wlog.n_sync_fs, 2);
  fs.m.sb()->s_flags &= ~MS_RDONLY;
  // A file without an fsync operation.
  wbfs_fops.fsync = nullptr;
  KEXPECT_EQ(sys_fsync(static_cast<u32>(fd)), -EINVAL);
  wbfs_fops.fsync = wbfs_fsync;
}

KTEST(fs_writeback, sync_file_range_flags_and_bounds) {
  wbfs fs;
  own_files files;
  int fd = fs.open_fd(50);
  int chr = fs.open_fd(51, S_IFCHR | 0644);
  file* held = fget(static_cast<u32>(fd));
  inode* i = file_inode(held);
  fput(held);
  auto call = [&](int f, s64 off, s64 len, u32 flags) {
    u64 o = static_cast<u64>(off), l = static_cast<u64>(len);
    return sys_sync_file_range(static_cast<u32>(f), 0, static_cast<u32>(o), static_cast<u32>(o >> 32),
                               static_cast<u32>(l), static_cast<u32>(l >> 32), flags);
  };
  struct {
    int fd;
    s64 off, len;
    u32 flags;
    s32 result;
    int pages_written;  // of the three dirty pages 0, 1 and 3
  } cases[] = {
      {fd, 0, 4096, 0, 0, 0},                // no flag: nothing
      {fd, 0, 4096, 8, -EINVAL, 0},          // unknown flag
      {fd, -1, 10, 2, -EINVAL, 0},           // negative offset
      {fd, 4096, -8192, 2, -EINVAL, 0},      // negative end
      {fd, s64{1} << 44, 10, 2, 0, 0},       // beyond the page cache
      {999, 0, 0, 2, -EBADF, 0},
      {chr, 0, 0, 2, -ESPIPE, 0},
      {fd, 4096, 4096, 2 | 4, 0, 1},         // page 1 only
      {fd, 4096, 0, 1 | 2 | 4, 0, 2},        // to the end: pages 1 and 3
      {fd, 0, s64{1} << 44, 2, 0, 3},       // an end at the limit means to the end
  };
  for (auto& c : cases) {
    wlog.n = 0;
    fs.dirty_page(i, 0);
    fs.dirty_page(i, 1);
    fs.dirty_page(i, 3);
    KEXPECT_EQ(call(c.fd, c.off, c.len, c.flags), c.result);
    KEXPECT_EQ(wlog.n, c.pages_written);
    filemap_write_and_wait(i->i_mapping);
  }
  // No metadata is written.
  for (int k = 0; k < wlog.n; k++) KEXPECT(wlog.calls[k].index != META);
}

KTEST(fs_writeback, drop_pagecache_keeps_dirty_pages) {
  wbfs fs;
  inode* a = fs.new_file(60);
  fs.dirty_page(a, 0);
  fs.dirty_page(a, 1);
  KEXPECT_EQ(write_inode_now(a, 1), 0);
  fs.dirty_page(a, 2);
  KEXPECT_EQ(a->i_mapping->nrpages, 3u);
  drop_pagecache_sb(fs.m.sb(), nullptr);
  KEXPECT_EQ(a->i_mapping->nrpages, 1u);
  page* dirty = find_get_page(a->i_mapping, 2);
  KEXPECT(dirty != nullptr);
  if (dirty) put_page(dirty);
  fs.drop(a);
}

// The forker on the default device and the test device registered, with
// short writeback and expiry intervals; all undone at the end.
struct flusher_env {
  int saved_interval = dirty_writeback_interval;
  int saved_expire = dirty_expire_interval;
  unsigned long saved_background = dirty_background_bytes;
  flusher_env() {
    ktest::tasks_up();
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::driver_model_up();
    if (!bdi_class.p) class_register(&bdi_class);
    if (default_backing_dev_info.wb.bdi != &default_backing_dev_info) bdi_init(&default_backing_dev_info);
    dirty_writeback_interval = 100;  // 1 s
    dirty_expire_interval = 300;     // 3 s
    default_backing_dev_info.wb.task =
        kthread_run(bdi_forker_thread, &default_backing_dev_info.wb, "bdi-%s", "default");
    bdi_register(&wbfs_bdi, nullptr, "wbfs");
    // A new device has no share of the background threshold yet; half of
    // 1 MB keeps the tests' few pages below it.
    dirty_background_bytes = 1 << 20;
    bdi_set_min_ratio(&wbfs_bdi, 50);
  }
  ~flusher_env() {
    // Stopping the threads sleeps: not in the test itself, the idle task.
    KEXPECT(ktest::run_in_thread([] {
      bdi_unregister(&wbfs_bdi);
      kthread_stop(default_backing_dev_info.wb.task);
    }, 200000, ktest::tick_once));
    default_backing_dev_info.wb.task = nullptr;
    dirty_writeback_interval = saved_interval;
    dirty_expire_interval = saved_expire;
    dirty_background_bytes = saved_background;
    ktest::flush_reaped();
  }
  // Lets the threads run, a jiffy per round, until cond holds; the
  // jiffies that took, or -1.
  template <typename Cond>
  long run_until(Cond cond, long max_jiffies) {
    u32 start = jiffies;
    for (long i = 0; i <= max_jiffies; ++i) {
      if (cond()) return static_cast<s32>(jiffies - start);
      ktest::give_way();
      schedule();
      ktest::tick_once();
    }
    return -1;
  }
  task_struct* flusher() { return wbfs_bdi.wb.task; }
};

KTEST(fs_writeback, flusher_writes_expired_data_then_idles_and_restarts) {
  wbfs fs;
  flusher_env env;
  inode* a = fs.new_file(30);
  fs.dirty_page(a, 0);
  // Nothing before the expiry age; the page goes out within one interval
  // after it, through a flusher the forker started for the device.
  long took = env.run_until([] { return wlog.count(30, 0) > 0; }, 6000);
  KEXPECT(took >= 3000 && took <= 4200);
  KEXPECT(env.flusher() && strcmp(env.flusher()->comm, "flush-wbfs") == 0);
  KEXPECT_EQ(wlog.calls[0].sync_mode, WB_SYNC_NONE);
  page* pg = find_get_page(a->i_mapping, 0);
  KEXPECT(pg && !PageDirty(pg));
  if (pg) put_page(pg);
  // With nothing to do for five minutes the flusher is stopped ...
  jiffies_64 = jiffies_64 + 300000;
  KEXPECT(env.run_until([&] { return !env.flusher(); }, 3000) >= 0);
  // ... and the next dirtying brings one back through the delayed wake-up.
  fs.dirty_page(a, 1);
  took = env.run_until([] { return wlog.count(30, 1) > 0; }, 6000);
  KEXPECT(took >= 3000 && took <= 4200);
  KEXPECT(env.flusher() != nullptr);
  fs.drop(a);
}

KTEST(fs_writeback, background_writeback_starts_at_once_above_threshold) {
  wbfs fs;
  flusher_env env;
  inode* a = fs.new_file(31);
  dirty_background_bytes = 4096;  // one page
  for (u32 i = 0; i < 4; i++) fs.dirty_page(a, i);
  bdi_start_background_writeback(&wbfs_bdi);
  long took = env.run_until([] { return wlog.count(31, 3) > 0; }, 6000);
  KEXPECT(took >= 0 && took < 100);
  KEXPECT_EQ(wlog.count(31, 0), 1);
  KEXPECT(!writeback_in_progress(&wbfs_bdi));
  fs.drop(a);
}

// With block_dump switched on through /proc/sys/vm, a program's first
// dirtying of an inode is logged with its name and pid, the inode and one
// of its names, and the file system.
KTEST(fs_writeback, block_dump_logs_who_dirtied_an_inode) {
  ktest::exec_env env;
  if (!get_fs_type("proc")) proc_root_init();
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "block_dump");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(block_dump, 0);
  const char* log = ktest::log_since(mark);
  const char* line = strstr(log, " (dumped) on ");
  KASSERT(line != nullptr);
  while (line > log && line[-1] != '\n') --line;
  KEXPECT(!strncmp(line, "block_dump(", 11));
  KEXPECT(strstr(line, "): dirtied inode ") != nullptr);
}

}  // namespace
}  // namespace zelvo
