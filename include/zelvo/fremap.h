// Nonlinear file mappings: remap_file_pages places the pages of a shared
// file area at any address of it.
#pragma once

#include <zelvo/mm_types.h>

namespace zelvo {

int sys_remap_file_pages(u32 start, u32 size, u32 prot, u32 pgoff, u32 flags);
// Fills [addr, addr + size) of a nonlinear area with the file offsets from
// pgoff on, dropping what the slots held.
int generic_file_remap_pages(vm_area_struct* vma, u32 addr, u32 size, u32 pgoff);

}  // namespace zelvo
