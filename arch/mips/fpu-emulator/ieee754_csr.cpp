// Where the IEEE 754 library finds its FCSR image: the current task's
// `fpu_state`. The library runs in the task whose instruction is being
// emulated (or on its behalf), so that is the image it must change.
#include <asm/ieee754_csr.h>
#include <zelvo/sched.h>

namespace zelvo {

u32& current_fcsr() { return get_current()->thread.fpu.fcr31; }

}  // namespace zelvo
