// The board's multiprocessor operations. Bringing up the second hardware
// thread joins them with the SMP start-up; until then the set-up step finds
// nothing to prepare.
#include <asm/smp-ops.h>

namespace zelvo {

namespace {
void vodedav_smp_setup() {}
}  // namespace

const plat_smp_ops vodedav_smp_ops = {
    .smp_setup = vodedav_smp_setup,
};

}  // namespace zelvo
