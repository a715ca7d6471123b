// The CPU masks and limits. Both hardware threads of the SoC can come
// online; bringing them up and down arrives with the scheduler.
#include <zelvo/cpumask.h>

namespace zelvo {

namespace {

cpumask cpu_possible_bits = {{(1u << NR_CPUS) - 1}};

}  // namespace

int nr_cpu_ids = NR_CPUS;
const cpumask* const cpu_possible_mask = &cpu_possible_bits;

}  // namespace zelvo
