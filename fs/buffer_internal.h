// What the buffer files share among themselves.
#pragma once

#include <zelvo/buffer_head.h>

namespace zelvo {

// Takes a buffer off its inode's associated list; the caller holds the
// private lock of the buffer's own mapping.
void __remove_assoc_queue(buffer_head* bh);

// Makes head the page's buffer ring: a page reference, the private flag
// and the private field. The caller holds the mapping's private lock.
void attach_page_buffers(page* pg, buffer_head* head);

// Zeroes the bytes [from, to) of a page; nothing when to <= from.
void zero_page_segment(page* pg, u32 from, u32 to);
// Unlocks a locked buffer and clears the state bits given in the same
// atomic step: one read-modify-write instead of one per bit.
void unlock_buffer_clearing(buffer_head* bh, u32 bits);

// Closes a null-ended chain into a ring; returns its last buffer.
buffer_head* link_ring(buffer_head* head);

}  // namespace zelvo
