// The sequence behind /proc/misc, for the misc core's tests.
#pragma once

#include <zelvo/seq_file.h>

namespace zelvo {

extern const seq_operations misc_seq_ops;

}  // namespace zelvo
