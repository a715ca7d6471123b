// Capabilities of tasks.
#pragma once

namespace zelvo {

struct task_struct;

inline constexpr int CAP_SYSLOG = 34;  // reading the kernel log

// True when the task's credentials hold the capability in the initial user
// namespace; writes no audit record.
bool has_capability_noaudit(task_struct* task, int cap);

}  // namespace zelvo
