// TLB flushes on every CPU. An address space that only the running task
// uses cannot be live on another CPU: there it is enough to drop the other
// CPUs' ASIDs for it, so that they assign new ones when they next run it.
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <zelvo/cpumask.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

struct flush_tlb_data {
  vm_area_struct* vma;
  u32 addr1, addr2;
};

void flush_tlb_all_ipi(void*) { local_flush_tlb_all(); }
void flush_tlb_mm_ipi(void* mm) { local_flush_tlb_mm(static_cast<mm_struct*>(mm)); }
void flush_tlb_range_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}
void flush_tlb_kernel_range_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}
void flush_tlb_page_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_page(fd->vma, fd->addr1);
}
void flush_tlb_one_ipi(void* info) { local_flush_tlb_one(static_cast<flush_tlb_data*>(info)->addr1); }

// Whether mm may be live on another CPU.
bool shared_with_others(mm_struct* mm) { return atomic_read(&mm->mm_users) != 1 || get_current()->mm != mm; }

// Makes every other online CPU assign a new ASID to mm when it next uses it.
void drop_other_contexts(mm_struct* mm) {
  int self = smp_processor_id();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu != self && cpu_context(cpu, mm)) mm->context[cpu] = 0;
  }
}

}  // namespace

void flush_tlb_all() { on_each_cpu(flush_tlb_all_ipi, nullptr, 1); }

void flush_tlb_mm(mm_struct* mm) {
  if (shared_with_others(mm)) smp_call_function(flush_tlb_mm_ipi, mm, 1);
  else drop_other_contexts(mm);
  local_flush_tlb_mm(mm);
}

void flush_tlb_range(vm_area_struct* vma, u32 start, u32 end) {
  mm_struct* mm = vma->vm_mm;
  if (shared_with_others(mm)) {
    flush_tlb_data fd = {vma, start, end};
    smp_call_function(flush_tlb_range_ipi, &fd, 1);
  } else {
    drop_other_contexts(mm);
  }
  local_flush_tlb_range(vma, start, end);
}

void flush_tlb_kernel_range(u32 start, u32 end) {
  flush_tlb_data fd = {nullptr, start, end};
  on_each_cpu(flush_tlb_kernel_range_ipi, &fd, 1);
}

void flush_tlb_page(vm_area_struct* vma, u32 page) {
  if (shared_with_others(vma->vm_mm)) {
    flush_tlb_data fd = {vma, page, 0};
    smp_call_function(flush_tlb_page_ipi, &fd, 1);
  } else {
    drop_other_contexts(vma->vm_mm);
  }
  local_flush_tlb_page(vma, page);
}

void flush_tlb_one(u32 vaddr) {
  flush_tlb_data fd = {nullptr, vaddr, 0};
  smp_call_function(flush_tlb_one_ipi, &fd, 1);
  local_flush_tlb_one(vaddr);
}

}  // namespace zelvo
