// What the buffer files share among themselves.
#pragma once

#include <zelvo/buffer_head.h>

namespace zelvo {

// Takes a buffer off its inode's associated list; the caller holds the
// private lock of the buffer's own mapping.
void __remove_assoc_queue(buffer_head* bh);

}  // namespace zelvo
