// Process identifiers.
#include <zelvo/pid.h>

namespace zelvo {

// The hash table is sized and allocated with the process subsystem.
void pidhash_init() {}

}  // namespace zelvo
