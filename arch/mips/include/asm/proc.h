// The sequence behind /proc/cpuinfo. The /proc file itself is created by
// procfs when it opens the sequence.
#pragma once

#include <zelvo/seq_file.h>

namespace zelvo {

extern const seq_operations cpuinfo_op;
int show_cpuinfo(seq_file* m, void* v);

}  // namespace zelvo
