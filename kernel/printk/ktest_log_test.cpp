// The kernel log as kernel tests read it back.
#include <zelvo/ktest_log.h>

#include "log_capture.h"

namespace zelvo::ktest {

u64 log_mark() { return log_capture::mark(); }

const char* log_since(u64 mark) { return log_capture::since(mark); }

}  // namespace zelvo::ktest
