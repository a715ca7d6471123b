// The signal-return page: two trampolines that every process gets mapped,
// to which signal handlers return.
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <asm/vdso.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

page* vdso_page;

namespace {

constexpr u32 NR_SIGRETURN = 4119;
constexpr u32 NR_RT_SIGRETURN = 4193;
constexpr u32 REG_V0 = 2, REG_ZERO = 0;

// Kernel read-write protection, cacheable as the cache set-up chose.
u32 kernel_page_protection() { return (cpu_has_rixi() ? 0x1cfu : 0xffu) | _page_cachable_default; }

void emit_sigreturn(u32* at, u32 number) {
  uasm_i_addiu(&at, REG_V0, REG_ZERO, static_cast<s32>(number));
  uasm_i_syscall(&at, 0);
}

}  // namespace

int init_vdso() {
  unsigned long addr = __get_free_pages(GFP_KERNEL, 0);
  if (!addr) panic("Cannot allocate vdso");
  vdso_page = virt_to_page(reinterpret_cast<void*>(addr));
  void* map = vmap(&vdso_page, 1, 0, kernel_page_protection());
  if (!map) panic("Cannot map vdso");
  clear_page(map);
  u32* words = static_cast<u32*>(map);
  emit_sigreturn(words + VDSO_RT_SIGRETURN_OFFSET / 4, NR_RT_SIGRETURN);
  emit_sigreturn(words + VDSO_SIGRETURN_OFFSET / 4, NR_SIGRETURN);
  vunmap(map);
  return 0;
}
subsys_initcall(init_vdso);

namespace {

constexpr u32 VDSO_HINT = 0x7fff7000;
constexpr u32 VDSO_VM_FLAGS = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

u32 vdso_address(const mm_struct* mm) { return static_cast<u32>(reinterpret_cast<uintptr_t>(mm->vdso)); }

}  // namespace

int arch_setup_additional_pages(zelvo_binprm*, int) {
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  u32 addr = get_unmapped_area(nullptr, VDSO_HINT, PAGE_SIZE, 0, 0);
  int ret;
  if (addr_is_error(addr)) {
    ret = static_cast<int>(addr);
  } else {
    ret = install_special_mapping(mm, addr, PAGE_SIZE, VDSO_VM_FLAGS, &vdso_page);
    if (!ret) mm->vdso = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
  }
  up_write(&mm->mmap_sem);
  return ret;
}

const char* arch_vma_name(vm_area_struct* vma) {
  if (vma->vm_mm && vma->vm_start == vdso_address(vma->vm_mm)) return "[vdso]";
  return nullptr;
}

}  // namespace zelvo
