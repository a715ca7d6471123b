// The signal-return page shared read-only by every process.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct page;
extern page* vdso_page;

// Where the trampolines lie in the page: sigreturn for plain frames,
// rt_sigreturn for frames with signal information.
inline constexpr u32 VDSO_SIGRETURN_OFFSET = 0;
inline constexpr u32 VDSO_RT_SIGRETURN_OFFSET = 8;

// Builds the page at start-up; 0.
int init_vdso();

struct zelvo_binprm;
struct vm_area_struct;
// Maps the page into the current address space near the stack top and
// records its address there (where signal frames find it); 0 or the
// error. Neither argument is used.
int arch_setup_additional_pages(zelvo_binprm* bprm, int uses_interp);
// "[vdso]" for the area of the page, null for any other.
const char* arch_vma_name(vm_area_struct* vma);

}  // namespace zelvo
