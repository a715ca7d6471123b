// Sorting, searching and trimming exception tables.
#include <zelvo/extable.h>
#include <zelvo/kaddr.h>
#include <zelvo/module.h>
#include <zelvo/sort.h>

namespace zelvo {

int cmp_ex(const void* a, const void* b) {
  u32 x = static_cast<const exception_table_entry*>(a)->insn;
  u32 y = static_cast<const exception_table_entry*>(b)->insn;
  if (x > y) return 1;
  if (x < y) return -1;
  return 0;
}

void sort_extable(exception_table_entry* start, exception_table_entry* finish) {
  if (finish <= start) return;
  sort(start, static_cast<size_t>(finish - start), sizeof(exception_table_entry), cmp_ex, nullptr);
}

const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value) {
  while (first <= last) {
    const exception_table_entry* mid = first + (last - first) / 2;
    if (mid->insn < value)
      first = mid + 1;
    else if (mid->insn > value) {
      if (mid == first) break;  // last would fall before the table
      last = mid - 1;
    } else
      return mid;
  }
  return nullptr;
}

namespace {

bool within_init(u32 addr, const module* m) {
  u32 start = to_kaddr(m->init_base);
  return addr - start < m->init_text_size;
}

}  // namespace

void trim_init_extable(module* m) {
  while (m->num_extable && within_init(m->extable[0].insn, m)) {
    ++m->extable;
    --m->num_extable;
  }
  while (m->num_extable && within_init(m->extable[m->num_extable - 1].insn, m)) --m->num_extable;
}

}  // namespace zelvo
