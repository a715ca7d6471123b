// Blocks written together and then waited for, by the commit (log blocks,
// in j_write_batch) and the checkpoint (copies going home, in
// j_checkpoint_batch): each a detached buffer over a page, its own zeroed
// one or a copy the journal holds, mapped to a device block.
#pragma once

#include <zelvo/bio.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {

struct jbd2_io_batch {
  buffer_head** bhs;  // the journal's batch array, capacity slots
  u32 capacity;
  u32 n = 0;
  int err = 0;
  block_device* bdev;
  u32 size;
  jbd2_io_batch(block_device* b, u32 s, buffer_head** slots, u32 cap) : bhs(slots), capacity(cap), bdev(b), size(s) {}
  jbd2_io_batch(const jbd2_io_batch&) = delete;
  jbd2_io_batch& operator=(const jbd2_io_batch&) = delete;
  ~jbd2_io_batch() { wait(); }

  // A block bound for device block nr: the given block (a copy the
  // journal holds) written as it is, or a zeroed page of its own; nullptr
  // when out of memory. A full batch is written first.
  u8* add(u64 nr, u8* data = nullptr) {
    if (n == capacity) wait();
    buffer_head* bh = alloc_buffer_head(GFP_NOFS);
    if (!bh) return nullptr;
    bool own = !data;
    page* pg = own ? alloc_page(GFP_NOFS) : virt_to_page(data);
    if (!pg) {
      free_buffer_head(bh);
      return nullptr;
    }
    bh->b_size = size;
    set_bh_page(bh, pg, own ? 0 : offset_in_page(data));
    bh->b_private = own ? pg : nullptr;
    map_bh(bh, bdev, nr);
    if (own) memset(bh->b_data, 0, size);
    bhs[n++] = bh;
    return bh->b_data;
  }
  void submit(u32 rw) {
    for (u32 i = 0; i < n; ++i) {
      buffer_head* bh = bhs[i];
      if (buffer_locked(bh) || buffer_req(bh)) continue;
      lock_buffer(bh);
      set_buffer_uptodate(bh);
      get_bh(bh);
      bh->b_end_io = end_buffer_write_sync;
      submit_bh(rw, bh);
    }
  }
  void wait() {
    submit(WRITE);
    for (u32 i = 0; i < n; ++i) {
      buffer_head* bh = bhs[i];
      wait_on_buffer(bh);
      if (buffer_write_io_error(bh) || !buffer_uptodate(bh)) err = -EIO;
      if (bh->b_private) __free_page(static_cast<page*>(bh->b_private));
      bh->b_private = nullptr;
      free_buffer_head(bh);
    }
    n = 0;
  }
};

}  // namespace zelvo
