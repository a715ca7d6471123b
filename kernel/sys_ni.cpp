// The handler of every system-call number without an implementation.
#include <zelvo/errno.h>
#include <zelvo/sys_ni.h>

namespace zelvo {

s32 sys_ni_syscall() { return -ENOSYS; }

}  // namespace zelvo
