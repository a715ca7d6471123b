// What the parts of program execution share: the argument area of the new
// address space and its accounting.
#pragma once

#include <zelvo/binfmts.h>

namespace zelvo {

// Personality flags that a set-user-ID or set-group-ID program loses:
// read-implies-exec, no randomisation, the compatibility layout and a
// mapped page zero.
inline constexpr u32 PER_CLEAR_ON_SETID = 0x740000;

// The new address space with its one-page argument area.
int bprm_mm_init(zelvo_binprm* bprm);
// Charges pages of the argument area to the caller's address space (the
// difference to the previous charge).
void acct_arg_size(zelvo_binprm* bprm, u32 pages);

}  // namespace zelvo
