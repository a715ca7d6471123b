// The running task. Tasks do not exist yet: the boot code runs without one.
#include <zelvo/sched.h>

namespace zelvo {

task_struct* get_current() { return nullptr; }

}  // namespace zelvo
