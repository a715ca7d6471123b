// Exception tables: sort, search and the trimming of a module's start-up
// entries.
#include <zelvo/extable.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/module.h>

namespace zelvo {
namespace {

KTEST(extable, cmp_is_unsigned) {
  exception_table_entry low{0x80001000u, 1}, high{0xc0000000u, 2};
  KEXPECT_EQ(cmp_ex(&low, &high), -1);
  KEXPECT_EQ(cmp_ex(&high, &low), 1);
  KEXPECT_EQ(cmp_ex(&low, &low), 0);
}

KTEST(extable, sort_then_search) {
  exception_table_entry t[] = {{0xc0000010u, 1}, {0x80001000u, 2}, {0xffff0000u, 3},
                               {0x80002000u, 4}, {0x00400000u, 5}};
  sort_extable(t, t + array_size(t));
  for (u32 i = 1; i < array_size(t); ++i) KEXPECT(t[i - 1].insn < t[i].insn);

  const exception_table_entry* last = t + array_size(t) - 1;
  for (auto& e : t) KEXPECT(search_extable(t, last, e.insn) == &e);
  const u32 absent[] = {0u, 0x80001004u, 0x80000ffcu, 0xffffffffu};
  for (u32 a : absent) KEXPECT(search_extable(t, last, a) == nullptr);
}

KTEST(extable, one_entry_and_empty_tables) {
  exception_table_entry one{0x80004000u, 7};
  KEXPECT(search_extable(&one, &one, 0x80004000u) == &one);
  KEXPECT(search_extable(&one, &one, 0x80003ffcu) == nullptr);
  KEXPECT(search_extable(&one, &one, 0x80004004u) == nullptr);
  KEXPECT(search_extable(&one + 1, &one, 0x80004000u) == nullptr);  // first past last: empty
}

struct trim_case {
  u32 count;
  u32 first_kept;
  u32 kept;
};

KTEST(extable, trim_init_entries_at_both_ends) {
  // Start-up code at [0xe0010000, +0x1000).
  exception_table_entry t[] = {{0xe0010000u, 0}, {0xe0010ffcu, 0}, {0xe0020000u, 0}, {0xe0010800u, 0},
                               {0xe0030000u, 0}, {0xe0010004u, 0}};
  trim_case cases[] = {
      {6, 2, 3},  // leading two and trailing one go; the one in the middle stays
      {2, 2, 0},  // all in start-up code
      {0, 0, 0},
  };
  for (auto& c : cases) {
    module m{};
    m.num_extable = c.count;
    m.extable = t;
    m.init_base = from_kaddr(0xe0010000u);
    m.init_text_size = 0x1000;
    trim_init_extable(&m);
    KEXPECT_EQ(m.num_extable, c.kept);
    if (c.kept) KEXPECT(m.extable == t + c.first_kept);
  }
}

}  // namespace
}  // namespace zelvo
