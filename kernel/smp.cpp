// The calling CPU's number. Only the boot CPU runs kernel code until the
// second hardware thread is started, so it is CPU 0 for now.
#include <zelvo/smp.h>

namespace zelvo {

int smp_processor_id() { return 0; }

}  // namespace zelvo
