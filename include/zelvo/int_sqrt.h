// Integer square root.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// floor(sqrt(x)).
u32 int_sqrt(u32 x);

}  // namespace zelvo
