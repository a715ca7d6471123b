// I/O polling records: a driver's poll function called from a per-CPU
// softirq with a work budget.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct blk_iopoll;
using blk_iopoll_fn = int(blk_iopoll* iop, int budget);

// Bits of the state word.
inline constexpr u32 IOPOLL_F_SCHED = 0;    // owned by the poll machinery
inline constexpr u32 IOPOLL_F_DISABLE = 1;  // a disable waits for it

struct blk_iopoll {
  list_head list;
  u32 state;
  u32 data;
  int weight;
  int max;
  blk_iopoll_fn* poll;
};

// The switch drivers read to choose polling ("blk_iopoll").
extern int blk_iopoll_enabled;

void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn* poll_fn);
void blk_iopoll_enable(blk_iopoll* iop);
void blk_iopoll_disable(blk_iopoll* iop);
// From the interrupt handler, after winning the scheduled bit.
void blk_iopoll_sched(blk_iopoll* iop);
// From the poll function when it handled less than its weight.
void blk_iopoll_complete(blk_iopoll* iop);
void __blk_iopoll_complete(blk_iopoll* iop);
int blk_iopoll_setup();

}  // namespace zelvo
