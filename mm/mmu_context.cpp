// Borrowing a user address space for a kernel thread.
#include <asm/mmu_context.h>
#include <zelvo/mm.h>
#include <zelvo/mmu_context.h>
#include <zelvo/sched.h>

namespace zelvo {

void use_mm(mm_struct* mm) {
  task_struct* tsk = get_current();
  spin_lock(&tsk->alloc_lock);
  mm_struct* active_mm = tsk->active_mm;
  if (active_mm != mm) {
    atomic_inc(&mm->mm_count);
    tsk->active_mm = mm;
  }
  tsk->mm = mm;
  switch_address_space(active_mm, mm);
  spin_unlock(&tsk->alloc_lock);
  if (active_mm != mm) mmdrop(active_mm);
}

void unuse_mm(mm_struct*) {
  task_struct* tsk = get_current();
  spin_lock(&tsk->alloc_lock);
  tsk->mm = nullptr;
  spin_unlock(&tsk->alloc_lock);
}

}  // namespace zelvo
