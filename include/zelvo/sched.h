// Tasks.
#pragma once

namespace zelvo {

struct task_struct;

// The task running on this CPU.
task_struct* get_current();

}  // namespace zelvo
