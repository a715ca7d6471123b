// Inode writeback. The flusher threads and the per-device lists of dirty
// inodes are not built yet, so a device has no queue of work to start:
// background writeback is asked for but nothing runs it, and dirty pages
// leave only through writes that sync their own mapping (fsync, O_SYNC,
// msync) or through truncation.
#include <zelvo/writeback.h>

namespace zelvo {

void bdi_start_background_writeback(backing_dev_info*) {}

bool writeback_in_progress(backing_dev_info* bdi) { return __atomic_load_n(&bdi->wb_running, __ATOMIC_RELAXED); }

}  // namespace zelvo
