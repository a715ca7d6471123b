// Human-readable texts of quantities.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

enum string_size_units : int {
  STRING_UNITS_10 = 0,  // powers of 1000: kB, MB, ...
  STRING_UNITS_2 = 1,   // powers of 1024: KiB, MiB, ...
};

// The size with three significant digits (cut, not rounded) and its unit,
// such as "1.50 KiB"; always terminated within len. Returns 0.
int string_get_size(u64 size, string_size_units units, char* buf, int len);

}  // namespace zelvo
