// What the writeback passes (fs-writeback.cpp) give the flusher threads
// (fs-writeback_flusher.cpp).
#pragma once

#include <zelvo/fs.h>
#include <zelvo/writeback.h>

namespace zelvo {

// A pass over the device's dirty inodes of one super block: those dirtied
// at or before older_than (all when null), each written once, until
// wbc->nr_to_write runs out.
void writeback_sb_inodes(super_block* sb, writeback_control* wbc, const u32* older_than);
// The same over every super block of the device, each pinned while its
// inodes are written; those of a super block that cannot be pinned at once
// wait on b_dirty for a later pass.
void __writeback_inodes_wb(bdi_writeback* wb, writeback_control* wbc, const u32* older_than);

}  // namespace zelvo
