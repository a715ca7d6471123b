// Pipes: a ring of page-sized buffers shared by the readers and writers of
// one inode, for anonymous pipes (pipefs) and FIFOs alike, with the table
// of operations each buffer carries for its page.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct page;
struct pipe_buf;
struct fasync_struct;
struct ctl_table;

// Buffer flags.
inline constexpr u32 PIPE_BUF_FLAG_LRU = 0x1;
inline constexpr u32 PIPE_BUF_FLAG_ATOMIC = 0x2;
inline constexpr u32 PIPE_BUF_FLAG_GIFT = 0x4;
inline constexpr u32 PIPE_BUF_FLAG_PACKET = 0x8;

inline constexpr u32 PIPE_DEF_BUFFERS = 16;
// Writes up to this size are never split.
inline constexpr u32 PIPE_BUF = 4096;

// The per-pipe record behind an inode's i_pipe.
struct pipe_inode_info {
  waitqueue_head wait;  // readers, writers, FIFO openers and pollers
  u32 nrbufs;           // buffers holding data
  u32 curbuf;           // the oldest of them
  u32 buffers;          // slots in bufs, a power of two
  u32 readers;
  u32 writers;
  u32 waiting_writers;
  u32 r_counter;  // opens for reading so far; starts at 1
  u32 w_counter;  // opens for writing so far; starts at 1
  page* tmp_page;  // a spare page for the next write
  fasync_struct* fasync_readers;
  fasync_struct* fasync_writers;
  inode* inode;  // whose mutex locks the pipe; null for splice's private pipes
  pipe_buf* bufs;
};
using pipe_info = pipe_inode_info;

struct pipe_buf_ops {
  int can_merge;  // writers may append to the page
  void* (*map)(pipe_info* pipe, pipe_buf* buf, int atomic);
  void (*unmap)(pipe_info* pipe, pipe_buf* buf, void* addr);
  int (*confirm)(pipe_info* pipe, pipe_buf* buf);
  void (*release)(pipe_info* pipe, pipe_buf* buf);
  int (*steal)(pipe_info* pipe, pipe_buf* buf);
  void (*get)(pipe_info* pipe, pipe_buf* buf);
};

struct pipe_buf {
  page* page;
  u32 offset;
  u32 len;
  const pipe_buf_ops* ops;  // null for an empty slot
  u32 flags;
  unsigned long private_;
};

void* generic_pipe_buf_map(pipe_info* pipe, pipe_buf* buf, int atomic);
void generic_pipe_buf_unmap(pipe_info* pipe, pipe_buf* buf, void* addr);
int generic_pipe_buf_confirm(pipe_info* pipe, pipe_buf* buf);
int generic_pipe_buf_steal(pipe_info* pipe, pipe_buf* buf);
void generic_pipe_buf_get(pipe_info* pipe, pipe_buf* buf);
void generic_pipe_buf_release(pipe_info* pipe, pipe_buf* buf);

// Locking: the inode's mutex; two pipes in address order.
void pipe_lock(pipe_info* pipe);
void pipe_unlock(pipe_info* pipe);
void pipe_double_lock(pipe_info* a, pipe_info* b);
// Sleeps on the pipe's queue with the lock dropped.
void pipe_wait(pipe_info* pipe);

pipe_info* alloc_pipe_info(inode* inode);
void __free_pipe_info(pipe_info* pipe);
void free_pipe_info(inode* inode);
// The pipe of a FIFO-type file, or null.
pipe_info* get_pipe_info(file* f);

ssize_t pipe_read(file* f, u32 buf, size_t count, s64* pos);
ssize_t pipe_write(file* f, u32 buf, size_t count, s64* pos);
u32 pipe_poll(file* f, poll_table* wait);
s32 pipe_ioctl(file* f, u32 cmd, u32 arg);

extern const file_operations read_pipefifo_fops;
extern const file_operations write_pipefifo_fops;
extern const file_operations rdwr_pipefifo_fops;
// What init_special_inode gives FIFO inodes.
extern const file_operations def_fifo_fops;
int fifo_open(inode* inode, file* f);

// Start-up: registers pipefs and mounts it for the anonymous pipes.
int init_pipe_fs();
int create_pipe_files(file** res, u32 flags);
int do_pipe_flags(int* fd, u32 flags);
s32 sys_pipe2(u32 fildes, u32 flags);

// The size commands of fcntl.
inline constexpr u32 F_SETPIPE_SZ = 1031;
inline constexpr u32 F_GETPIPE_SZ = 1032;
long pipe_fcntl(file* f, u32 cmd, u32 arg);

// fs.pipe-max-size and its handler.
extern u32 pipe_max_size;
extern u32 pipe_min_size;
int pipe_proc_fn(ctl_table* table, int write, u32 buf, size_t* lenp, s64* ppos);

}  // namespace zelvo
