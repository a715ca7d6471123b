// The process file system, as other subsystems see it.
#pragma once

namespace zelvo {

struct pid_ns;

// Prepares the internal /proc mount of a pid namespace whose init is being
// created; 0 or a negative error.
int pid_ns_prepare_proc(pid_ns* ns);

}  // namespace zelvo
