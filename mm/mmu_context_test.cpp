// Borrowing an address space: references follow the active address space
// and giving it back leaves it active.
#include <zelvo/ktest.h>
#include <zelvo/mmu_context.h>

#include "../kernel/ktest_process.h"
#include "ktest_mmap.h"

namespace zelvo {
namespace {

KTEST(use_mm, references_follow_the_active_address_space) {
  ktest::mm_fixture owner;  // the process whose address space is borrowed
  mm_struct* other = mm_alloc();
  ktest::test_task t;
  t->active_mm = other;  // what the thread borrowed last
  atomic_inc(&other->mm_count);
  int before = atomic_read(&owner.mm->mm_count);

  use_mm(owner.mm);
  KEXPECT_EQ(t->mm, owner.mm);
  KEXPECT_EQ(t->active_mm, owner.mm);
  KEXPECT_EQ(atomic_read(&owner.mm->mm_count), before + 1);
  KEXPECT_EQ(atomic_read(&other->mm_count), 1);  // its borrowed reference went

  use_mm(owner.mm);  // already active: no further reference
  KEXPECT_EQ(atomic_read(&owner.mm->mm_count), before + 1);

  unuse_mm(owner.mm);
  KEXPECT(t->mm == nullptr);
  KEXPECT_EQ(t->active_mm, owner.mm);
  mmdrop(owner.mm);  // what the next switch away would drop
  mmdrop(other);
}

}  // namespace
}  // namespace zelvo
