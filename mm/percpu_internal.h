// The per-CPU allocator's work item that gives completely free chunks back.
#pragma once

#include <zelvo/workqueue.h>

namespace zelvo {

extern work_struct pcpu_reclaim_work;

}  // namespace zelvo
