// The slow paths' addresses in the target image (tlbex_fault.S).
#include <asm/tlbex.h>

extern "C" void tlb_do_page_fault_0();
extern "C" void tlb_do_page_fault_1();

namespace zelvo {

u32 tlb_do_page_fault_address(int write) {
  return to_kaddr(reinterpret_cast<const void*>(write ? tlb_do_page_fault_1 : tlb_do_page_fault_0));
}

// Linked into the image: nothing to ready.
void tlb_slow_paths_init() {}

}  // namespace zelvo
