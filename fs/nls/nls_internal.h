// What the character-set registry keeps beyond its interface.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// How many times a missing set made the registry ask for its module.
extern u32 nls_module_requests;

}  // namespace zelvo
