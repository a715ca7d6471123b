// Turning softirq processing off and on for the running task.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The softirq part of the preemption count (bits 8 to 15): raised by 2 per
// level of disabling, so that an odd value can mean "serving softirqs".
inline constexpr u32 SOFTIRQ_OFFSET = 0x100;
inline constexpr u32 SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;
inline constexpr u32 SOFTIRQ_MASK = 0xff00;

void local_bh_disable();
// Lowers the count again; ip is the caller's return address, for bookkeeping.
void local_bh_enable_ip(uintptr_t ip);
// The running task's softirq count.
u32 softirq_count();

}  // namespace zelvo
