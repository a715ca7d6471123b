// Capabilities. No user tasks and no credentials exist yet: everything that
// runs is the kernel itself, which holds every capability.
#include <zelvo/capability.h>

namespace zelvo {

bool has_capability_noaudit(task_struct*, int) { return true; }

}  // namespace zelvo
