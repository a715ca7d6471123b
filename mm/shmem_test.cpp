// tmpfs: mount options, limits on pages and inodes, statfs, remounting,
// files through the descriptor calls, symbolic links, and shared anonymous
// mappings backed by the internal instance.
#include <asm/ktest_user_mode.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

#include "../fs/ktest_user.h"
#include "../fs/ktest_vfs.h"
#include "ktest_mmap.h"
#include "mmap_internal.h"

namespace zelvo {
namespace {

void ensure_shmem() {
  ktest::ramfs_type();  // the file-system caches
  if (!shm_mnt) shmem_init();
}

struct tmpfs_mount {
  vfsmount* mnt;
  explicit tmpfs_mount(const char* options = nullptr) {
    ensure_shmem();
    static char buf[96];
    char* data = nullptr;
    if (options) {
      strlcpy(buf, options, sizeof(buf));
      data = buf;
    }
    mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", data);
  }
  ~tmpfs_mount() {
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  super_block* sb() const { return mnt->mnt_sb; }
  shmem_sb_info* info() const { return SHMEM_SB(sb()); }
  kstatfs statfs() const {
    kstatfs st = {};
    sb()->s_op->statfs(mnt->mnt_root, &st);
    return st;
  }
  int remount(const char* options) {
    char buf[64];
    strlcpy(buf, options, sizeof(buf));
    int flags = 0;
    return sb()->s_op->remount_fs(sb(), &flags, buf);
  }
};

struct tmpfs_env {
  tmpfs_mount m;
  ktest::rooted_at root;
  ktest::own_files files;
  ktest::kernel_args args;
  explicit tmpfs_env(const char* options) : m(options), root(m.mnt) {}
  s32 create(const char* name) { return sys_open(args(name), O_CREAT | O_RDWR | O_LARGEFILE, 0644); }
  s32 write(s32 fd, u32 len, u8 fill) {
    char* b = args.buffer(len);
    memset(b, fill, len);
    return static_cast<s32>(sys_write(static_cast<u32>(fd), ktest::kernel_args::addr(b), len));
  }
};

KTEST(tmpfs, options_apply_in_one_string_and_bad_ones_fail) {
  tmpfs_mount m("size=8k,nr_inodes=3,mode=700,uid=1000,gid=0x10");
  KASSERT(!IS_ERR(m.mnt));
  KEXPECT_EQ(m.info()->max_blocks, 2ul);
  KEXPECT_EQ(m.info()->max_inodes, 3ul);
  KEXPECT_EQ(m.mnt->mnt_root->d_inode->i_mode, S_IFDIR | 0700);
  KEXPECT_EQ(m.mnt->mnt_root->d_inode->i_uid.val, 1000u);
  KEXPECT_EQ(m.mnt->mnt_root->d_inode->i_gid.val, 16u);
  struct {
    const char* options;
    unsigned long max_blocks;
  } sizes[] = {
      {"size=1", 1},
      {"size=1m", 256},
      {"size=50%", static_cast<unsigned long>((totalram_pages * 4096ull * 50 / 100 + 4095) / 4096)},
      {"nr_blocks=7", 7},
      {",,size=4096,", 1},  // empty options are skipped
  };
  for (const auto& c : sizes) {
    tmpfs_mount s(c.options);
    KASSERT(!IS_ERR(s.mnt));
    KEXPECT_EQ(s.info()->max_blocks, c.max_blocks);
  }
  const char* bad[] = {"uid=-1", "gid=4294967295", "mode=8", "size=10x", "nr_inodes=5%", "mpol=default",
                       "nosuch", "nosuch=1", "size"};
  for (const char* options : bad) KEXPECT_EQ(PTR_ERR(tmpfs_mount(options).mnt), -EINVAL);
}

KTEST(tmpfs, statfs_reports_limits_and_leaves_unlimited_figures_zero) {
  tmpfs_env e("size=16k,nr_inodes=10");
  kstatfs st = e.m.statfs();
  KEXPECT_EQ(static_cast<u32>(st.f_type), TMPFS_MAGIC);
  KEXPECT_EQ(st.f_bsize, 4096);
  KEXPECT_EQ(st.f_namelen, 255);
  KEXPECT_EQ(st.f_blocks, 4u);
  KEXPECT_EQ(st.f_bfree, 4u);
  KEXPECT_EQ(st.f_files, 10u);
  KEXPECT_EQ(st.f_ffree, 9u);  // the root
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  KEXPECT_EQ(e.write(fd, 4096 + 1, 'a'), 4097);
  st = e.m.statfs();
  KEXPECT_EQ(st.f_bfree, 2u);
  KEXPECT_EQ(st.f_bavail, 2u);
  KEXPECT_EQ(st.f_ffree, 8u);
  tmpfs_mount unlimited("size=0,nr_inodes=0");
  st = unlimited.statfs();
  KEXPECT_EQ(st.f_blocks, 0u);
  KEXPECT_EQ(st.f_files, 0u);
  KEXPECT_EQ(st.f_ffree, 0u);
}

KTEST(tmpfs, a_full_instance_refuses_pages_until_truncation_frees_some) {
  tmpfs_env e("size=8k");
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  u32 ufd = static_cast<u32>(fd);
  // Two pages fit; the write stops short at the third.
  KEXPECT_EQ(e.write(fd, 2 * 4096 + 10, 'x'), 2 * 4096);
  KEXPECT_EQ(e.write(fd, 10, 'x'), -ENOSPC);
  s32 other = e.create("g");
  KEXPECT_EQ(e.write(other, 1, 'y'), -ENOSPC);
  // Truncating inside the first page keeps it and frees the second; the
  // tail of the kept page reads as zeros once the file grows again.
  KEXPECT_EQ(sys_ftruncate(ufd, 100), 0);
  KEXPECT_EQ(e.m.statfs().f_bfree, 1u);
  KEXPECT_EQ(sys_ftruncate(ufd, 200), 0);
  char* buf = e.args.buffer(200);
  KEXPECT_EQ(sys_pread64(ufd, ktest::kernel_args::addr(buf), 200, 0, 0, 0), 200);
  KEXPECT_EQ(buf[99], 'x');
  KEXPECT_EQ(buf[100], 0);
  KEXPECT_EQ(buf[199], 0);
  KEXPECT_EQ(e.write(other, 1, 'y'), 1);
  KEXPECT_EQ(e.m.statfs().f_bfree, 0u);
  // Unlinking an open file frees nothing; closing it does.
  KEXPECT_EQ(sys_unlink(e.args("f")), 0);
  KEXPECT_EQ(e.m.statfs().f_bfree, 0u);
  KEXPECT_EQ(sys_close(ufd), 0);
  task_work_run();
  KEXPECT_EQ(e.m.statfs().f_bfree, 1u);
}

KTEST(tmpfs, inode_slots_count_files_and_extra_links) {
  tmpfs_env e("nr_inodes=3");
  KEXPECT(e.create("a") >= 0);
  s32 b = e.create("b");
  KEXPECT(b >= 0);
  KEXPECT_EQ(e.create("c"), -ENOSPC);
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0755), -ENOSPC);
  KEXPECT_EQ(sys_link(e.args("a"), e.args("a2")), -ENOSPC);
  KEXPECT_EQ(sys_unlink(e.args("b")), 0);
  // b is still open: its slot comes back only when it goes.
  KEXPECT_EQ(e.m.info()->free_inodes, 0ul);
  KEXPECT_EQ(sys_close(static_cast<u32>(b)), 0);
  task_work_run();
  KEXPECT_EQ(e.m.info()->free_inodes, 1ul);
  KEXPECT_EQ(sys_link(e.args("a"), e.args("a2")), 0);
  KEXPECT_EQ(e.m.info()->free_inodes, 0ul);
  KEXPECT_EQ(sys_unlink(e.args("a2")), 0);
  KEXPECT_EQ(e.m.info()->free_inodes, 1ul);
}

KTEST(tmpfs, remount_keeps_limits_consistent_with_usage) {
  tmpfs_env e("size=16k,nr_inodes=4");
  s32 fd = e.create("f");
  KEXPECT_EQ(e.write(fd, 3 * 4096, 'z'), 3 * 4096);
  KEXPECT_EQ(e.m.remount("size=8k"), -EINVAL);  // below the pages in use
  KEXPECT_EQ(e.m.remount("nr_inodes=1"), -EINVAL);
  KEXPECT_EQ(e.m.remount("nr_inodes=2,mode=1"), 0);  // exactly what is in use
  KEXPECT_EQ(e.m.info()->free_inodes, 0ul);
  KEXPECT_EQ(e.m.info()->mode, 01777);
  KEXPECT_EQ(e.m.remount("bad"), -EINVAL);
  tmpfs_mount unlimited("size=0");
  KEXPECT_EQ(unlimited.remount("size=4k"), -EINVAL);
}

KTEST(tmpfs, short_symbolic_links_are_inline_and_long_ones_use_a_page) {
  tmpfs_env e(nullptr);
  char target[200];
  memset(target, 't', sizeof target);
  char* buf = e.args.buffer(256);
  struct {
    u32 len;
    u32 pages;
  } cases[] = {{127, 0}, {128, 1}, {199, 1}};
  for (const auto& c : cases) {
    target[c.len] = '\0';
    char name[8];
    snprintf(name, sizeof name, "l%u", c.len);
    KEXPECT_EQ(sys_symlink(e.args(target), e.args(name)), 0);
    KEXPECT_EQ(sys_readlink(e.args(name), ktest::kernel_args::addr(buf), 256), static_cast<s32>(c.len));
    KEXPECT_EQ(memcmp(buf, target, c.len), 0);
    s32 fd = sys_open(e.args(name), O_RDONLY, 0);  // dangling: the walk follows the target
    KEXPECT_EQ(fd, -ENOENT);
    target[c.len] = 't';
  }
  char huge[4200];
  memset(huge, 'h', sizeof huge - 1);
  huge[sizeof huge - 1] = '\0';
  KEXPECT_EQ(sys_symlink(e.args(huge), e.args("huge")), -ENAMETOOLONG);
}

// The memory commit: a tmpfs file commits page by page as it fills and
// gives back what truncation and removal free; an internal file (a shared
// segment) commits its whole size at creation unless asked not to. With
// overcommit forbidden, neither may go beyond the limit.
KTEST(tmpfs, memory_commit_follows_pages_or_size) {
  auto committed = [] { return percpu_counter_sum(&vm_committed_as); };
  tmpfs_env e(nullptr);
  s64 base = committed();
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  u32 ufd = static_cast<u32>(fd);
  KEXPECT_EQ(e.write(fd, 3 * 4096, 'c'), 3 * 4096);
  KEXPECT_EQ(committed(), base + 3);
  KEXPECT_EQ(sys_ftruncate(ufd, 100), 0);
  KEXPECT_EQ(committed(), base + 1);
  KEXPECT_EQ(sys_unlink(e.args("f")), 0);
  KEXPECT_EQ(sys_close(ufd), 0);
  task_work_run();
  KEXPECT_EQ(committed(), base);

  file* seg = shmem_file_setup("seg", 10 * 4096 + 1, 0);
  KASSERT(!IS_ERR(seg));
  KEXPECT_EQ(committed(), base + 11);
  fput(seg);
  task_work_run();
  KEXPECT_EQ(committed(), base);
  file* lazy = shmem_file_setup("lazy", 10 * 4096, VM_NORESERVE);
  KASSERT(!IS_ERR(lazy));
  KEXPECT_EQ(committed(), base);
  fput(lazy);
  task_work_run();

  int policy = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  sysctl_overcommit_ratio = 0;
  seg = shmem_file_setup("big", static_cast<s64>(totalram_pages + static_cast<unsigned long>(total_swap_pages)) * 4096,
                         0);
  KEXPECT_EQ(PTR_ERR(seg), -ENOMEM);
  fd = e.create("g");
  KEXPECT_EQ(e.write(fd, 4096, 'g'), -ENOSPC);
  sysctl_overcommit_memory = policy;
  sysctl_overcommit_ratio = ratio;
  KEXPECT_EQ(sys_close(static_cast<u32>(fd)), 0);
  task_work_run();
  KEXPECT_EQ(committed(), base);
}

// A file handle finds its file again while the file lives: not with a
// short or altered handle, and no more once the file is gone.
KTEST(tmpfs, file_handles_find_the_file_while_it_lives) {
  tmpfs_env e(nullptr);
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  file* f = fget_raw(static_cast<u32>(fd));
  inode* ino = f->f_mapping->host;
  super_block* sb = e.m.sb();
  auto* ops = static_cast<const export_operations*>(sb->s_export_op);
  KASSERT(ops && ops->encode_fh && ops->fh_to_dentry && ops->get_parent);
  u32 fh[4] = {};
  int len = 2;
  KEXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), FILEID_INVALID);
  KEXPECT_EQ(len, 3);
  len = 4;
  KEXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), 1);
  KEXPECT_EQ(len, 3);
  KEXPECT_EQ(fh[0], ino->i_generation);
  KEXPECT_EQ(fh[1], ino->i_ino);
  KEXPECT_EQ(fh[2], 0u);
  // Exported twice, the inode is hashed once.
  len = 3;
  KEXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), 1);
  const struct {
    u32 gen_delta, ino_delta, high;
    int len;
    bool found;
  } cases[] = {
      {0, 0, 0, 3, true}, {0, 0, 0, 2, false}, {1, 0, 0, 3, false}, {0, 1, 0, 3, false}, {0, 0, 1, 3, false},
  };
  for (const auto& c : cases) {
    fid id = {{fh[0] + c.gen_delta, fh[1] + c.ino_delta, c.high, 0}};
    dentry* d = ops->fh_to_dentry(sb, &id, c.len, 1);
    KEXPECT_EQ(d != nullptr, c.found);
    if (d) {
      KEXPECT(d->d_inode == ino);
      dput(d);
    }
  }
  KEXPECT_EQ(PTR_ERR(ops->get_parent(sb->s_root)), -ESTALE);
  fput(f);
  KEXPECT_EQ(sys_unlink(e.args("f")), 0);
  KEXPECT_EQ(sys_close(static_cast<u32>(fd)), 0);
  task_work_run();
  fid gone = {{fh[0], fh[1], 0, 0}};
  KEXPECT(!ops->fh_to_dentry(sb, &gone, 3, 1));
}

KTEST(tmpfs, writepage_without_swap_hands_the_page_back) {
  tmpfs_env e(nullptr);
  s32 fd = e.create("f");
  KEXPECT_EQ(e.write(fd, 10, 'w'), 10);
  file* f = fget_raw(static_cast<u32>(fd));
  page* pg = find_lock_page(f->f_mapping, 0);
  KASSERT(pg);
  writeback_control wbc = {};
  wbc.for_reclaim = 1;
  KEXPECT_EQ(f->f_mapping->a_ops->writepage(pg, &wbc), AOP_WRITEPAGE_ACTIVATE);
  KEXPECT(PageDirty(pg));
  unlock_page(pg);
  put_page(pg);
  fput(f);
}

KTEST(tmpfs, shared_anonymous_memory_is_seen_by_a_copied_address_space) {
  ensure_shmem();
  // The last put of the mapping's file runs as task work of a user task.
  ktest::own_files files;
  ktest::mm_fixture f;
  constexpr u32 addr = 0x400000;
  KEXPECT_EQ(f.map(addr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED), addr);
  vm_area_struct* vma = find_vma(f.mm, addr);
  KASSERT(vma && vma->vm_file);
  KEXPECT_EQ(vma->vm_file->f_mapping->host->i_size, 0x2000);
  page* parent_page = nullptr;
  down_read(&f.mm->mmap_sem);
  KEXPECT_EQ(get_user_pages(nullptr, f.mm, addr + 0x1000, 1, 1, 0, &parent_page, nullptr), 1);
  up_read(&f.mm->mmap_sem);
  KASSERT(parent_page);
  memcpy(page_address(parent_page), "shared", 7);
  mm_struct* child = dup_mm(get_current());
  KASSERT(child);
  page* child_page = nullptr;
  down_read(&child->mmap_sem);
  KEXPECT_EQ(get_user_pages(nullptr, child, addr + 0x1000, 1, 1, 0, &child_page, nullptr), 1);
  up_read(&child->mmap_sem);
  KEXPECT_EQ(child_page, parent_page);
  if (child_page) {
    KEXPECT_EQ(strcmp(static_cast<char*>(page_address(child_page)), "shared"), 0);
    put_page(child_page);
  }
  put_page(parent_page);
  mmput(child);
}

// Through the calls of a MIPS program: holes and preallocated pages read
// as zeros and are holes to SEEK_DATA and SEEK_HOLE, a punched hole
// zeroes only its bytes, truncation inside a page zeroes its tail.
KTEST(tmpfs, holes_preallocation_and_seeking) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "shm_tmpfs", "seek");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
}

}  // namespace
}  // namespace zelvo
