// Route statistics shared between the route code and its /proc files.
#pragma once

#include <zelvo/net/route.h>

namespace zelvo {

// A CPU's route statistics.
const rt_cache_stat* rt_cpu_stat(int cpu);
// Creates /proc/net/rt_cache and /proc/net/stat/rt_cache: 0 or -ENOMEM.
int ip_rt_proc_init();

}  // namespace zelvo
