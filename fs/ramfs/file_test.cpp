// ramfs file data through the descriptor calls: it lives in the page cache,
// reads back across page boundaries, shrinks and grows with truncation and
// leaves with the file; symbolic links keep their body in a page.
#include <asm/ktest_user_mode.h>
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/signal_struct.h>
#include <zelvo/stat.h>
#include <zelvo/vmstat.h>

#include "../ktest_vfs.h"

namespace zelvo {
namespace {

struct ramfs_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;

  s32 create(const char* name) { return sys_open(args(name), O_CREAT | O_RDWR | O_LARGEFILE, 0644); }
  address_space* mapping(s32 fd) {
    file* f = fget_raw(static_cast<u32>(fd));
    address_space* m = f->f_mapping;
    fput(f);
    return m;
  }
  // A buffer of n bytes, byte i holding fill + i % 251.
  char* pattern(size_t n, u8 fill) {
    char* b = args.buffer(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>(fill + i % 251);
    return b;
  }
};

u32 uaddr(const void* p) { return ktest::kernel_args::addr(p); }

KTEST(ramfs_file, written_data_reads_back_across_pages) {
  ramfs_env e;
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  constexpr u32 N = 3 * PAGE_SIZE + 100;
  char* src = e.pattern(N, 7);
  KEXPECT_EQ(sys_write(static_cast<u32>(fd), uaddr(src), N), static_cast<s32>(N));
  KEXPECT_EQ(e.mapping(fd)->nrpages, 4u);
  char* dst = e.args.buffer(N + 50);
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, SEEK_SET), 0);
  // The read stops at the end of the file, inside its last page.
  KEXPECT_EQ(sys_read(static_cast<u32>(fd), uaddr(dst), N + 50), static_cast<s32>(N));
  KEXPECT_EQ(memcmp(src, dst, N), 0);
  KEXPECT_EQ(sys_read(static_cast<u32>(fd), uaddr(dst), 10), 0);
  // A read straddling a page boundary, and one beyond the end.
  KEXPECT_EQ(sys_pread64(static_cast<u32>(fd), uaddr(dst), 200, 0, PAGE_SIZE - 100, 0), 200);
  KEXPECT_EQ(memcmp(dst, src + PAGE_SIZE - 100, 200), 0);
  KEXPECT_EQ(sys_pread64(static_cast<u32>(fd), uaddr(dst), 10, 0, N + 1, 0), 0);
  // Overwriting in the middle keeps what is around it.
  KEXPECT_EQ(sys_pwrite64(static_cast<u32>(fd), e.args("XYZ"), 3, 0, PAGE_SIZE - 1, 0), 3);
  KEXPECT_EQ(sys_pread64(static_cast<u32>(fd), uaddr(dst), 5, 0, PAGE_SIZE - 2, 0), 5);
  KEXPECT_EQ(dst[0], src[PAGE_SIZE - 2]);
  KEXPECT_EQ(memcmp(dst + 1, "XYZ", 3), 0);
  KEXPECT_EQ(dst[4], src[PAGE_SIZE + 2]);
  sys_close(static_cast<u32>(fd));
}

KTEST(ramfs_file, holes_read_as_zeros_and_append_writes_at_the_end) {
  ramfs_env e;
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_pwrite64(static_cast<u32>(fd), e.args("end"), 3, 0, 5 * PAGE_SIZE, 0), 3);
  KEXPECT_EQ(e.mapping(fd)->nrpages, 1u);
  char* dst = e.pattern(PAGE_SIZE, 1);
  KEXPECT_EQ(sys_pread64(static_cast<u32>(fd), uaddr(dst), PAGE_SIZE, 0, 2 * PAGE_SIZE, 0),
             static_cast<s32>(PAGE_SIZE));
  bool zeros = true;
  for (u32 i = 0; i < PAGE_SIZE; i++) zeros &= dst[i] == 0;
  KEXPECT(zeros);
  sys_close(static_cast<u32>(fd));
  fd = sys_open(e.args("f"), O_WRONLY | O_APPEND, 0);
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_write(static_cast<u32>(fd), e.args("!"), 1), 1);
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, SEEK_CUR), static_cast<s32>(5 * PAGE_SIZE + 4));
  sys_close(static_cast<u32>(fd));
}

KTEST(ramfs_file, truncation_zeroes_the_tail_and_drops_whole_pages) {
  ramfs_env e;
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  u32 ufd = static_cast<u32>(fd);
  char* src = e.pattern(3 * PAGE_SIZE, 3);
  KEXPECT_EQ(sys_write(ufd, uaddr(src), 3 * PAGE_SIZE), static_cast<s32>(3 * PAGE_SIZE));
  address_space* mapping = e.mapping(fd);
  // To a size inside the second page: the third page goes, the second
  // keeps its head and reads zeros after the new end once regrown.
  KEXPECT_EQ(sys_ftruncate(ufd, PAGE_SIZE + 10), 0);
  KEXPECT_EQ(mapping->nrpages, 2u);
  KEXPECT_EQ(sys_ftruncate(ufd, 2 * PAGE_SIZE), 0);
  char* dst = e.args.buffer(PAGE_SIZE);
  KEXPECT_EQ(sys_pread64(ufd, uaddr(dst), PAGE_SIZE, 0, PAGE_SIZE, 0), static_cast<s32>(PAGE_SIZE));
  KEXPECT_EQ(memcmp(dst, src + PAGE_SIZE, 10), 0);
  bool zeros = true;
  for (u32 i = 10; i < PAGE_SIZE; i++) zeros &= dst[i] == 0;
  KEXPECT(zeros);
  // To a page boundary: the page at the boundary goes too.
  KEXPECT_EQ(sys_ftruncate(ufd, PAGE_SIZE), 0);
  KEXPECT_EQ(mapping->nrpages, 1u);
  user_stat64* st = reinterpret_cast<user_stat64*>(e.args.buffer(sizeof(user_stat64)));
  KEXPECT_EQ(sys_fstat64(ufd, uaddr(st)), 0);
  KEXPECT_EQ(st->st_size_lo, PAGE_SIZE);
  KEXPECT_EQ(st->st_blocks_lo, PAGE_SIZE / 512);
  KEXPECT_EQ(sys_ftruncate(ufd, 0), 0);
  KEXPECT_EQ(mapping->nrpages, 0u);
  sys_close(ufd);
}

KTEST(ramfs_file, pages_leave_the_cache_with_the_file) {
  ramfs_env e;
  unsigned long before = global_page_state(NR_FILE_PAGES);
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  char* src = e.pattern(4 * PAGE_SIZE, 9);
  KEXPECT_EQ(sys_write(static_cast<u32>(fd), uaddr(src), 4 * PAGE_SIZE), static_cast<s32>(4 * PAGE_SIZE));
  KEXPECT_EQ(global_page_state(NR_FILE_PAGES), before + 4);
  sys_close(static_cast<u32>(fd));
  KEXPECT_EQ(sys_unlink(e.args("f")), 0);
  task_work_run();
  KEXPECT_EQ(global_page_state(NR_FILE_PAGES), before);
}

// A write from two segments whose second cannot be read copies the first
// into a page that already holds data: the bytes the copy did not reach
// keep their old contents, and the write counts only what was copied.
KTEST(ramfs_file, short_copy_into_a_valid_page_keeps_its_data) {
  ramfs_env e;
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  u32 ufd = static_cast<u32>(fd);
  KEXPECT_EQ(sys_write(ufd, e.args("0123456789"), 10), 10);
  file* f = fget_raw(ufd);
  inode* inode = file_inode(f);
  {
    using namespace ktest_user;
    user_mode_fixture u;
    memcpy(u.frames[1], "ab", 2);
    iovec iov[2] = {{DATA, 2}, {ABSENT, 4}};
    kiocb io;
    init_sync_kiocb(&io, f);
    io.ki_pos = 2;
    mutex_lock(&inode->i_mutex);
    KEXPECT_EQ(__generic_file_aio_write(&io, iov, 2, &io.ki_pos), 2);
    mutex_unlock(&inode->i_mutex);
    KEXPECT_EQ(io.ki_pos, 4);
  }
  fput(f);
  char* dst = e.args.buffer(16);
  KEXPECT_EQ(sys_pread64(ufd, uaddr(dst), 10, 0, 0, 0), 10);
  KEXPECT_EQ(memcmp(dst, "01ab456789", 10), 0);
  sys_close(ufd);
}

KTEST(ramfs_file, write_checks_clamp_position_and_count) {
  ramfs_env e;
  s32 fd = sys_open(e.args("f"), O_CREAT | O_RDWR, 0644);  // no O_LARGEFILE
  KASSERT(fd >= 0);
  file* f = fget_raw(static_cast<u32>(fd));
  super_block* sb = file_inode(f)->i_sb;
  s64 saved_max = sb->s_maxbytes;
  u32& fsize = get_current()->signal->rlim[RLIMIT_FSIZE].rlim_cur;
  u32 saved_fsize = fsize;
  struct {
    s64 maxbytes;
    u32 fsize_limit;
    s64 pos;
    size_t count;
    int result;
    size_t count_after;
  } const cases[] = {
      {1 << 20, 0x7FFFFFFF, -1, 1, -EINVAL, 1},
      {1 << 20, 0x7FFFFFFF, 1 << 20, 0, 0, 0},       // zero bytes exactly at the limit
      {1 << 20, 0x7FFFFFFF, 1 << 20, 1, -EFBIG, 1},  // one byte there
      {1 << 20, 0x7FFFFFFF, (1 << 20) - 10, 100, 0, 10},
      {MAX_LFS_FILESIZE, 0x7FFFFFFF, 0x7FFFFFFF, 1, -EFBIG, 1},  // a large position needs O_LARGEFILE
      {MAX_LFS_FILESIZE, 0x7FFFFFFF, 0x7FFFFFF0, 100, 0, 15},
      {MAX_LFS_FILESIZE, 1000, 500, 2000, 0, 500},  // cut at the file-size limit
  };
  for (const auto& c : cases) {
    sb->s_maxbytes = c.maxbytes;
    fsize = c.fsize_limit;
    s64 pos = c.pos;
    size_t count = c.count;
    KEXPECT_EQ(generic_write_checks(f, &pos, &count, 0), c.result);
    KEXPECT_EQ(count, c.count_after);
  }
  fsize = saved_fsize;
  sb->s_maxbytes = saved_max;
  fput(f);
  sys_close(static_cast<u32>(fd));
}

KTEST(ramfs_file, access_advice) {
  ramfs_env e;
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  u32 ufd = static_cast<u32>(fd);
  char* src = e.pattern(2 * PAGE_SIZE, 5);
  KEXPECT_EQ(sys_write(ufd, uaddr(src), 2 * PAGE_SIZE), static_cast<s32>(2 * PAGE_SIZE));
  file* f = fget_raw(ufd);
  KEXPECT_EQ(sys_fadvise64_64(ufd, 0, 0, 0, 0, 0, 1), 0);  // random
  KEXPECT(f->f_mode & FM_RANDOM);
  KEXPECT_EQ(sys_fadvise64_64(ufd, 0, 0, 0, 0, 0, 0), 0);  // normal
  KEXPECT(!(f->f_mode & FM_RANDOM));
  KEXPECT_EQ(sys_fadvise64_64(ufd, 0, 0, 0, 0, 0, 6), -EINVAL);
  KEXPECT_EQ(sys_fadvise64_64(ufd, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 4), -EINVAL);  // negative length
  KEXPECT_EQ(sys_fadvise64_64(99, 0, 0, 0, 0, 0, 0), -EBADF);
  // A range that covers no whole page drops nothing.
  KEXPECT_EQ(sys_fadvise64_64(ufd, 0, 100, 0, 200, 0, 4), 0);
  KEXPECT_EQ(f->f_mapping->nrpages, 2u);
  fput(f);
  sys_close(ufd);
}

KTEST(ramfs_file, symbolic_links_keep_their_body_in_a_page) {
  ramfs_env e;
  KEXPECT_EQ(sys_symlink(e.args("target/of/the/link"), e.args("l")), 0);
  char* buf = e.args.buffer(64);
  KEXPECT_EQ(sys_readlink(e.args("l"), uaddr(buf), 64), 18);
  KEXPECT_EQ(memcmp(buf, "target/of/the/link", 18), 0);
  KEXPECT_EQ(sys_readlink(e.args("l"), uaddr(buf), 6), 6);
  // The walk follows it.
  KEXPECT_EQ(sys_symlink(e.args("f"), e.args("to_f")), 0);
  s32 fd = e.create("f");
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_write(static_cast<u32>(fd), e.args("via"), 3), 3);
  sys_close(static_cast<u32>(fd));
  fd = sys_open(e.args("to_f"), O_RDONLY, 0);
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_read(static_cast<u32>(fd), uaddr(buf), 64), 3);
  KEXPECT_EQ(memcmp(buf, "via", 3), 0);
  sys_close(static_cast<u32>(fd));
}

}  // namespace
}  // namespace zelvo
