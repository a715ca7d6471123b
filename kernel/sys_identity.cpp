// The identity system calls: changing and reporting the user and group ids
// of the calling task.
#include <zelvo/uidgid.h>

namespace zelvo {

s32 overflowuid = 65534;
s32 overflowgid = 65534;

}  // namespace zelvo
