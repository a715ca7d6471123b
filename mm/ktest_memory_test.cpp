// The kernel tests run with the memory manager up over test RAM.
#include <zelvo/ktest.h>

#include "ktest_memory.h"

namespace zelvo::ktest {

void setup_memory() { bring_up_test_memory(); }

}  // namespace zelvo::ktest
