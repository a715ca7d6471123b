// Multiprocessor start-up.
#pragma once

namespace zelvo {

// nr_cpu_ids = the highest possible CPU number + 1.
void setup_nr_cpu_ids();

}  // namespace zelvo
