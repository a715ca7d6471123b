// The number of the calling CPU.
#pragma once

#include <asm/mipsregs.h>
#include <asm/thread_info.h>

namespace zelvo {

// CP0 Context holds the CPU number in bits 23 and up (set at entry).
inline u32 raw_smp_processor_id() { return read_c0_context() >> 23; }
inline u32 smp_processor_id() { return raw_smp_processor_id(); }

// The base of the running task's kernel stack: its thread information.
inline uintptr_t current_thread_info_base() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~static_cast<uintptr_t>(THREAD_SIZE - 1);
}

}  // namespace zelvo
