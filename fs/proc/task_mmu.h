// Memory figures of an address space for the status and statm files.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct mm_struct;
struct seq_file;

// The Vm lines of status.
void task_mem(seq_file* m, mm_struct* mm);
// The virtual size in bytes.
u32 task_vsize(mm_struct* mm);
// The size in pages; the other figures, in pages, through the out values.
u32 task_statm(mm_struct* mm, u32* shared, u32* text, u32* data, u32* resident);

}  // namespace zelvo
