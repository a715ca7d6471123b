// The general exception vector and the handler of interrupts in it. In the
// hosted build the board enters the kernel at the vector through the seam
// (kernel_general_exception), so there is no code to copy.
#include <asm/irq_entry.h>
#include <zelvo/string.h>

namespace zelvo {

#ifdef ZELVO_TARGET

extern "C" char except_vec3_generic[], except_vec3_generic_end[], handle_int[];

namespace {

constexpr u32 GENERAL_VECTOR_OFFSET = 0x180;
constexpr u32 CACHE_LINE_STEP = 16;

// Writes the copied code back from the data cache and drops stale lines of
// the instruction cache.
void sync_icache(u32 start, u32 end) {
  for (u32 a = start & ~(CACHE_LINE_STEP - 1); a < end; a += CACHE_LINE_STEP)
    __asm__ __volatile__(".set push\n.set mips3\ncache 0x15, 0(%0)\ncache 0x10, 0(%0)\n.set pop" : : "r"(a) : "memory");
  __asm__ __volatile__("sync" ::: "memory");
}

}  // namespace

void install_interrupt_vector() {
  set_except_vector(0, static_cast<u32>(reinterpret_cast<uintptr_t>(handle_int)));
  u32 vector = ebase + GENERAL_VECTOR_OFFSET;
  size_t size = static_cast<size_t>(except_vec3_generic_end - except_vec3_generic);
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(vector)), except_vec3_generic, size);
  sync_icache(vector, vector + static_cast<u32>(size));
}

#else

void install_interrupt_vector() {}

#endif

}  // namespace zelvo
