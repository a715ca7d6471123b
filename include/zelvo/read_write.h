// Reading, writing and seeking through open files, and the calls that do
// it by descriptor.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/uio.h>

namespace zelvo {

inline constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2, SEEK_DATA = 3, SEEK_HOLE = 4, SEEK_MAX = SEEK_HOLE;
#ifndef ZELVO_READ_WRITE_DIRECTIONS
#define ZELVO_READ_WRITE_DIRECTIONS
inline constexpr int READ = 0, WRITE = 1;
#endif
inline constexpr u32 MAX_RW_COUNT = 0x7FFFF000;

int rw_verify_area(int read_write, file* f, const s64* ppos, size_t count);
ssize_t vfs_read(file* f, u32 buf, size_t count, s64* pos);
ssize_t vfs_write(file* f, u32 buf, size_t count, s64* pos);
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);
ssize_t vfs_readv(file* f, u32 vec, u32 vlen, s64* pos);
ssize_t vfs_writev(file* f, u32 vec, u32 vlen, s64* pos);
ssize_t rw_copy_check_uvector(int type, u32 uvector, u32 nr_segs, u32 fast_segs, iovec* fast_pointer,
                              iovec** ret_pointer);
u32 iov_shorten(iovec* iov, u32 nr_segs, size_t to);
// read and write operations for files that have only the asynchronous ones.
ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos);
ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos);
// A whole user vector in one call of the file's aio_read (READ) or
// aio_write (WRITE); len is the vector's checked total.
ssize_t do_sync_readv_writev(int type, file* f, const iovec* iov, u32 nr_segs, size_t len, s64* ppos);

s64 vfs_llseek(file* f, s64 offset, int whence);
s64 default_llseek(file* f, s64 offset, int whence);
s64 generic_file_llseek(file* f, s64 offset, int whence);
s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof);
s64 noop_llseek(file* f, s64 offset, int whence);
s64 no_llseek(file* f, s64 offset, int whence);

s32 sys_read(u32 fd, u32 buf, u32 count);
s32 sys_write(u32 fd, u32 buf, u32 count);
s32 sys_lseek(u32 fd, s32 offset, u32 whence);
s32 sys_llseek(u32 fd, u32 offset_high, u32 offset_low, u32 result, u32 whence);
s32 sys_readv(u32 fd, u32 vec, u32 vlen);
s32 sys_writev(u32 fd, u32 vec, u32 vlen);
s32 sys_pread64(u32 fd, u32 buf, u32 count, u32 unused, u32 pos_low, u32 pos_high);
s32 sys_pwrite64(u32 fd, u32 buf, u32 count, u32 unused, u32 pos_low, u32 pos_high);
s32 sys_preadv(u32 fd, u32 vec, u32 vlen, u32 pos_low, u32 pos_high);
s32 sys_pwritev(u32 fd, u32 vec, u32 vlen, u32 pos_low, u32 pos_high);

}  // namespace zelvo
