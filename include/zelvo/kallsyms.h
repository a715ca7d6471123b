// Names of kernel addresses.
#pragma once

namespace zelvo {

// Room for the longest symbol text, terminator included.
inline constexpr int KSYM_SYMBOL_LEN = 224;

// name+0xoffset/0xsize of the symbol containing address (with " [module]"
// for module code), or 0x and the address when no symbol contains it.
int sprint_symbol(char* buffer, unsigned long address);
// The same without +0xoffset/0xsize.
int sprint_symbol_no_offset(char* buffer, unsigned long address);
// sprint_symbol of a return address: looks up address - 1, so that a call at
// the very end of a function resolves to that function.
int sprint_backtrace(char* buffer, unsigned long address);

}  // namespace zelvo
