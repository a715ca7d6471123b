// The /proc root. The file system itself is not built yet: there is no
// internal mount to prepare, so a namespace's init finds nothing to do.
#include <zelvo/proc_fs.h>

namespace zelvo {

int pid_ns_prepare_proc(pid_ns*) { return 0; }

}  // namespace zelvo
