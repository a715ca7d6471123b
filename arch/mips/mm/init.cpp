// The kernel's page tables. The kernel's own memory is reached through the
// fixed segments and the wired upper-memory entry; page tables for mapped
// kernel space come with the memory manager.
#include <asm/setup.h>

namespace zelvo {

void paging_init() {}

}  // namespace zelvo
