// Arrays of 64-bit address ranges [start, end); an entry with end 0 is empty.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct addr_range {
  u64 start;
  u64 end;
};

int add_range(addr_range* range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(addr_range* range, int az, int nr_range, u64 start, u64 end);
void subtract_range(addr_range* range, int az, u64 start, u64 end);
int clean_sort_range(addr_range* range, int az);
void sort_range(addr_range* range, int nr_range);

}  // namespace zelvo
