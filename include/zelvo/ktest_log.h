// For kernel tests: reading back what went into the kernel log.
#pragma once

#include <zelvo/types.h>

namespace zelvo::ktest {

// The sequence number the next log record will get.
u64 log_mark();

// The texts of the records stored since mark, each followed by a newline
// (a static buffer, valid until the next call).
const char* log_since(u64 mark);

}  // namespace zelvo::ktest
