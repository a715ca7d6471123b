// Sorting and searching an exception table by instruction address.
#include <zelvo/extable.h>

namespace zelvo {

const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, uintptr_t value) {
  while (first <= last) {
    const exception_table_entry* mid = first + (last - first) / 2;
    if (mid->insn == value) return mid;
    if (mid->insn < value) first = mid + 1;
    else last = mid - 1;
  }
  return nullptr;
}

void sort_extable(exception_table_entry* start, exception_table_entry* finish) {
  for (exception_table_entry* i = start + 1; i < finish; ++i) {
    exception_table_entry e = *i;
    exception_table_entry* j = i;
    for (; j > start && (j - 1)->insn > e.insn; --j) *j = *(j - 1);
    *j = e;
  }
}

}  // namespace zelvo
