// Relay channels: bulk data from kernel code to user space. Each CPU writes
// into a buffer of its own made of n equal sub-buffers; readers see the
// buffers through files that the channel's client creates (read, poll,
// mmap, splice). Writers switch sub-buffers with padding when an event does
// not fit; the counters of produced and consumed sub-buffers tell readers
// what is there and keep writers from overwriting unread data.
#pragma once

#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct dentry;
struct file;
struct file_operations;
struct page;
struct rchan;

inline constexpr u32 RELAY_CHANNEL_VERSION = 7;
inline constexpr u32 RELAY_NR_CPUS = 2;
inline constexpr u32 RELAY_NAME_MAX = 255;

// One CPU's buffer (or the single buffer of a global channel).
struct rchan_buf {
  void* start;      // the whole buffer, alloc_size bytes
  void* data;       // the current sub-buffer
  size_t offset;    // write position in it; subbuf_size + 1: stopped
  size_t subbufs_produced;
  size_t subbufs_consumed;
  rchan* chan;
  waitqueue_head read_wait;
  timer_list timer;  // wakes readers one tick after a switch
  dentry* dentry;    // the buffer's file; null until it has one
  kref kref;
  page** page_array;
  u32 page_count;
  u32 finalized;
  size_t* padding;  // empty bytes at the end of each completed sub-buffer
  size_t prev_padding;
  size_t bytes_consumed;  // already read of the current read sub-buffer
  size_t early_bytes;     // produced before the buffer had a file
  u32 cpu;
};

// The client's hooks; an empty slot gets its default.
struct rchan_callbacks {
  int (*subbuf_start)(rchan_buf* buf, void* subbuf, void* prev_subbuf, size_t prev_padding);
  void (*buf_mapped)(rchan_buf* buf, file* filp);
  void (*buf_unmapped)(rchan_buf* buf, file* filp);
  dentry* (*create_buf_file)(const char* filename, dentry* parent, u16 mode, rchan_buf* buf, int* is_global);
  int (*remove_buf_file)(dentry* d);
};

struct rchan {
  u32 version;
  size_t subbuf_size;
  size_t n_subbufs;
  size_t alloc_size;  // subbuf_size * n_subbufs in whole pages
  rchan_callbacks* cb;
  kref kref;  // the channel's own and one per buffer
  void* private_data;
  size_t last_toobig;  // the last event too long for a sub-buffer
  rchan_buf* buf[RELAY_NR_CPUS];
  int is_global;
  list_head list;
  dentry* parent;
  int has_base_filename;
  char base_filename[RELAY_NAME_MAX + 1];
};

rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  rchan_callbacks* cb, void* private_data);
void relay_close(rchan* chan);
void relay_reset(rchan* chan);
void relay_flush(rchan* chan);
int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent);
size_t relay_switch_subbuf(rchan_buf* buf, size_t length);
void relay_subbufs_consumed(rchan* chan, u32 cpu, size_t consumed);
int relay_buf_full(rchan_buf* buf);
int relay_init();

extern const file_operations relay_file_operations;

// The writer's side, for the CPU the caller runs on (with preemption or
// interrupts off as the client needs): the event is copied whole into the
// current sub-buffer, or after a switch into a fresh one, or dropped.
int relay_current_cpu();
inline void __relay_write(rchan* chan, const void* data, size_t length) {
  rchan_buf* buf = chan->buf[relay_current_cpu()];
  if (buf->offset + length > chan->subbuf_size) {
    length = relay_switch_subbuf(buf, length);
    if (!length) return;
  }
  memcpy(static_cast<char*>(buf->data) + buf->offset, data, length);
  buf->offset += length;
}

}  // namespace zelvo
