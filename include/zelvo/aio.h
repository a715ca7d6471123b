// The I/O control block of one read or write. Only synchronous transfers
// exist so far: the block carries the file and the position, and a result
// of -EIOCBQUEUED never happens.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct file;
struct task_struct;

inline constexpr int EIOCBQUEUED = 529;

struct kiocb {
  file* ki_filp;
  s64 ki_pos;
  size_t ki_nbytes;  // bytes of the whole transfer
  size_t ki_left;    // bytes still to go
  task_struct* ki_obj_task;  // the task that waits for a synchronous transfer
};

void init_sync_kiocb(kiocb* iocb, file* f);
inline bool is_sync_kiocb(const kiocb*) { return true; }

}  // namespace zelvo
