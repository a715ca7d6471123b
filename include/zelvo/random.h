// Random numbers for the kernel.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

void get_random_bytes(void* buf, size_t nbytes);

}  // namespace zelvo
