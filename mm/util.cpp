// Small helpers on top of the allocators: copies in allocated memory (also
// from user space), mapping calls for the kernel's own users, and which
// thread's stack an area is.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "mmap_internal.h"

namespace zelvo {

char* kstrdup(const char* s, gfp_t flags) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto* copy = static_cast<char*>(__kmalloc(len, flags));
  if (copy) memcpy(copy, s, len);
  return copy;
}

char* kstrndup(const char* s, size_t max, gfp_t flags) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  auto* copy = static_cast<char*>(__kmalloc(len + 1, flags));
  if (copy) {
    memcpy(copy, s, len);
    copy[len] = 0;
  }
  return copy;
}

}  // namespace zelvo

namespace zelvo {

void* kmemdup(const void* src, size_t len, gfp_t flags) {
  void* p = __kmalloc(len, flags);
  if (p && len) memcpy(p, src, len);
  return p;
}

}  // namespace zelvo

namespace zelvo {

void* memdup_user(u32 src, size_t len) {
  void* p = __kmalloc(len, GFP_KERNEL);
  if (!p) return ERR_PTR(-ENOMEM);
  if (copy_from_user(p, src, static_cast<u32>(len))) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

char* strndup_user(u32 s, long n) {
  u32 length = strnlen_user(s, static_cast<u32>(n));
  if (!length) return static_cast<char*>(ERR_PTR(-EFAULT));
  if (length > static_cast<u32>(n)) return static_cast<char*>(ERR_PTR(-EINVAL));
  auto* p = static_cast<char*>(memdup_user(s, length));
  if (IS_ERR(p)) return p;
  p[length - 1] = 0;
  return p;
}

u32 vm_mmap_pgoff(file* filp, u32 addr, u32 len, u32 prot, u32 flag, u32 pgoff) {
  mm_struct* mm = get_current()->mm;
  u32 populate;
  down_write(&mm->mmap_sem);
  u32 ret = do_mmap_pgoff(filp, addr, len, prot, flag, pgoff, &populate);
  up_write(&mm->mmap_sem);
  if (populate) mm_populate(ret, populate);
  return ret;
}

u32 vm_mmap(file* filp, u32 addr, u32 len, u32 prot, u32 flag, u32 offset) {
  if (u64{offset} + PAGE_ALIGN(len) > 0xffffffffull || PAGE_ALIGN(len) < len) return static_cast<u32>(-EINVAL);
  if (offset & ~PAGE_MASK) return static_cast<u32>(-EINVAL);
  return vm_mmap_pgoff(filp, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

namespace {

bool task_still_alive(const task_struct* t) { return t->pids[PIDTYPE_PID].pid != nullptr; }

bool sp_in_area(task_struct* t, const vm_area_struct* vma) {
  u32 sp = task_pt_regs(t)->regs[29];
  return sp >= vma->vm_start && sp <= vma->vm_end;
}

}  // namespace

s32 vm_is_stack(task_struct* task, vm_area_struct* vma, bool in_group) {
  if (sp_in_area(task, vma)) return task->pid;
  if (!in_group) return 0;
  rcu_read_lock();
  s32 ret = 0;
  if (task_still_alive(task)) {
    for (task_struct* t = task;;) {
      if (sp_in_area(t, vma)) {
        ret = t->pid;
        break;
      }
      t = list_entry(rcu_dereference(t->thread_group.next), task_struct, thread_group);
      if (t == task) break;
    }
  }
  rcu_read_unlock();
  return ret;
}

}  // namespace zelvo
