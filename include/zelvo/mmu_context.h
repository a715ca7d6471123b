// Borrowing a user address space: a kernel thread that works on a process's
// user memory adopts its address space for a while.
#pragma once

#include <zelvo/mm_types.h>

namespace zelvo {

// Makes mm the current kernel thread's address space, loaded on this CPU.
void use_mm(mm_struct* mm);
// Gives it back: the thread has no mm again, while mm stays its active
// address space until the next switch (as for every kernel thread).
void unuse_mm(mm_struct* mm);

}  // namespace zelvo
