// The interrupt core as start-up leaves it, for the EMAC tests (kept apart:
// its headers and the network core's do not mix in one unit).
#include "../../kernel/irq/test_lines.h"

namespace zelvo {

void svtemac_test_irq_up() { irq_test::init_arch_once(); }

}  // namespace zelvo
