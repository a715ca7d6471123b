// Splice: moving data between files and pipes by passing page references
// through a pipe's buffer ring, and the file-to-file path of sendfile.
#pragma once

#include <zelvo/pipe.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;

inline constexpr u32 SPLICE_F_MOVE = 0x1;
inline constexpr u32 SPLICE_F_NONBLOCK = 0x2;
inline constexpr u32 SPLICE_F_MORE = 0x4;
inline constexpr u32 SPLICE_F_GIFT = 0x8;

struct partial_page {
  u32 offset;
  u32 len;
  unsigned long private_;
};

// Pages to put into a pipe.
struct splice_pipe_desc {
  page** pages;
  partial_page* partial;
  int nr_pages;
  u32 nr_pages_max;
  u32 flags;
  const pipe_buf_ops* ops;
  void (*spd_release)(splice_pipe_desc* spd, u32 i);
};

// The state of draining a pipe into an actor.
struct splice_desc {
  u32 len;
  u32 total_len;
  u32 flags;
  union {
    u32 userptr;
    file* file;
    void* data;
  } u;
  s64 pos;
  u32 num_spliced;
  bool need_wakeup;
};

using splice_actor = int (*)(pipe_info* pipe, pipe_buf* buf, splice_desc* sd);
using splice_direct_actor = int (*)(pipe_info* pipe, splice_desc* sd);

// Buffers of user pages, stealable only when gifted.
extern const pipe_buf_ops user_page_pipe_buf_ops;

// Wake the pipe's readers (data arrived) or writers (room was made).
void wakeup_pipe_readers(pipe_info* pipe);
void wakeup_pipe_writers(pipe_info* pipe);

ssize_t splice_to_pipe(pipe_info* pipe, splice_pipe_desc* spd);
int splice_grow_spd(const pipe_info* pipe, splice_pipe_desc* spd);
void splice_shrink_spd(splice_pipe_desc* spd);
void spd_release_page(splice_pipe_desc* spd, u32 i);

ssize_t generic_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags);
ssize_t default_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags);

void splice_from_pipe_begin(splice_desc* sd);
int splice_from_pipe_next(pipe_info* pipe, splice_desc* sd);
int splice_from_pipe_feed(pipe_info* pipe, splice_desc* sd, splice_actor actor);
void splice_from_pipe_end(pipe_info* pipe, splice_desc* sd);
ssize_t __splice_from_pipe(pipe_info* pipe, splice_desc* sd, splice_actor actor);
ssize_t splice_from_pipe(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags, splice_actor actor);

int pipe_to_file(pipe_info* pipe, pipe_buf* buf, splice_desc* sd);
int pipe_to_sendpage(pipe_info* pipe, pipe_buf* buf, splice_desc* sd);

ssize_t generic_file_splice_write(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags);
ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags);
ssize_t default_file_splice_write(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags);

long do_splice_from(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags);
long do_splice_to(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags);
ssize_t splice_direct_to_actor(file* in, splice_desc* sd, splice_direct_actor actor);
long do_splice_direct(file* in, s64* ppos, file* out, size_t len, u32 flags);

ssize_t kernel_write(file* f, const char* buf, size_t count, s64 pos);

s32 sys_splice(u32 fd_in, u32 off_in, u32 fd_out, u32 off_out, u32 len, u32 flags);
s32 sys_tee(u32 fdin, u32 fdout, u32 len, u32 flags);
s32 sys_vmsplice(u32 fd, u32 iov, u32 nr_segs, u32 flags);
s32 sys_sendfile(u32 out_fd, u32 in_fd, u32 offset, u32 count);
s32 sys_sendfile64(u32 out_fd, u32 in_fd, u32 offset, u32 count);

}  // namespace zelvo
