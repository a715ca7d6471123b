// The initcall runner over a given set of level tables, so that tests can
// run tables of their own through the same code as the boot.
#pragma once

#include <zelvo/init.h>

namespace zelvo {

// One part of a level: the entries from start up to (not including) stop.
struct initcall_range {
  initcall_t* start;
  initcall_t* stop;
};

// Per level: its own table, its synchronous variant, and (for the
// file-system level) the rootfs entry.
using initcall_level_table = initcall_range[INITCALL_LEVELS][3];

// The level's parameter pass, then its entries from levels in order.
void run_initcall_level(const initcall_level_table& levels, int level);
size_t count_initcalls(const initcall_level_table& levels, int level);

}  // namespace zelvo
