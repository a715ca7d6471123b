// User routines run in the interpreter over a real address space: their
// misses go through the generated TLB handlers to do_page_fault, which
// serves demand-zero pages, copy-on-write after fork, code from a special
// mapping, stack growth, and signals accesses outside the areas.
#include <asm/ktest_processor_state.h>
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/except_vector.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uasm.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>
#include <zelvo/string.h>

#include <zelvo/signal.h>
#include <zelvo/signal_force.h>
#include "mmap_internal.h"

namespace zelvo {
namespace {

constexpr u32 CODE = 0x00010000, DATA = 0x00400000, STACK = 0x00800000, HOLE = 0x00500000;

struct observed {
  u32 resume;
  bool stopped;
  bool signalled;
  zs_regs regs;
};
observed seen;

void enter_user(zs_regs* r) {
  seen.resume = r->gpr[31];
  write_c0<CP0_EPC>(r->gpr[4]);
  write_c0_status(0x10 | ST0_EXL);
  zs_eret_to(r);
}

void stop(zs_regs* r) {
  seen.stopped = true;
  seen.regs = *r;
  r->pc = seen.resume;
}

// The slow path as exception entry runs it, except that a fault answered
// by a signal ends the routine (signal delivery is not built).
template <int Write> void slow_path(zs_regs* r) {
  pt_regs frame{};
  for (int i = 0; i < 32; ++i) frame.regs[i] = r->gpr[i];
  frame.hi = r->hi;
  frame.lo = r->lo;
  frame.cp0_status = read_c0_status();
  frame.cp0_cause = read_c0<CP0_CAUSE>();
  frame.cp0_epc = read_c0<CP0_EPC>();
  frame.cp0_badvaddr = read_c0<CP0_BADVADDR>();
  u32 signals = last_forced_signal.count;
  write_c0_status((frame.cp0_status | ST0_CU0) & ~(ST0_KSU | ST0_ERL | ST0_EXL));
  do_page_fault(&frame, Write, frame.cp0_badvaddr);
  if (last_forced_signal.count != signals) {
    seen.signalled = true;
    flush_signals(get_current());  // the routine ends here in place of delivery
    seen.regs = *r;
    r->pc = seen.resume;
    return;
  }
  write_c0_status(frame.cp0_status);
  write_c0<CP0_EPC>(frame.cp0_epc);
  zs_eret_to(r);
}

struct user_fixture : ktest::saved_processor_state {
  mm_struct* saved_mm;
  u32* entries;
  page* code_pages[2];
  mm_struct* mm;

  user_fixture() {
    saved_mm = get_current()->mm;
    cpu_probe();
    cpu_cache_init();
    cpu_data[0].asid_cache = ASID_FIRST_VERSION;
    write_c0_context(0);
    // The caches of areas and of the reverse map, once (process start-up
    // may have made the first ones already).
    if (!vm_area_cachep) mmap_init();
    if (!anon_vma_cachep) anon_vma_init();
    init_zero_pfn();

    entries = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    code_pages[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    code_pages[1] = nullptr;
    tlb_init();
    flush_tlb_handlers();
    ktest::install_general_vector();
    set_except_vector(1, handle_tlbm.kaddr());
    set_except_vector(2, handle_tlbl.kaddr());
    set_except_vector(3, handle_tlbs.kaddr());
    zs_native_entry(to_kaddr(entries), enter_user);
    zs_native_entry(to_kaddr(entries + 1), stop);
    set_except_vector(8, to_kaddr(entries + 1));
    zs_native_entry(tlb_do_page_fault_address(0), slow_path<0>);
    zs_native_entry(tlb_do_page_fault_address(1), slow_path<1>);

    mm = mm_alloc();
    get_current()->mm = mm;
    arch_pick_mmap_layout(mm);
    down_write(&mm->mmap_sem);
    install_special_mapping(mm, CODE, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, code_pages);
    up_write(&mm->mmap_sem);
    switch_address_space(nullptr, mm);
  }

  ~user_fixture() {
    tlb_slow_paths_init();
    local_flush_tlb_all();
    if (mm) mmput(mm);
    get_current()->mm = saved_mm;
    __free_page(code_pages[0]);
    free_page(reinterpret_cast<unsigned long>(entries));
  }

  u32 map(u32 addr, u32 len, u32 prot, u32 flags) {
    u32 populate;
    down_write(&mm->mmap_sem);
    u32 ret = do_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0, &populate);
    up_write(&mm->mmap_sem);
    return ret;
  }

  // Runs code from the code page in user mode until it stops or is
  // signalled. The code page is reached through its special mapping.
  void run(const u32* words, u32 n) {
    memcpy(page_address(code_pages[0]), words, n * 4);
    local_flush_tlb_all();
    seen = observed{};
    zs_jalr(to_kaddr(entries), CODE, 0, 0, 0);
    write_c0_status(saved_status);
  }

  static pte_t pte_of(mm_struct* m, u32 addr) {
    const pte_t* p = pte_offset(m->pgd, addr);
    return p ? *p : 0;
  }
  static u32 read_word(mm_struct* m, u32 addr) {
    u32 v = 0;
    KEXPECT_EQ(access_remote_vm(m, addr, &v, 4, 0), 4);
    return v;
  }
};

// lui t0, 0x40; lw t1, 0(t0); addiu t1, zero, 0x55; sw t1, 4(t0);
// lw t2, 0x1000(t0); syscall
const u32 touch_data[] = {0x3c080040, 0x8d090000, 0x24090055, 0xad090004, 0x8d0a1000, 0x0000000c};

KTEST(user_fault, anonymous_memory_is_demand_zero_and_a_write_gets_its_own_page) {
  user_fixture f;
  KEXPECT_EQ(f.map(DATA, 0x4000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), DATA);
  f.run(touch_data, 6);
  KEXPECT(seen.stopped);
  KEXPECT(!seen.signalled);
  KEXPECT_EQ(seen.regs.gpr[10], 0u);
  // The code came from the special mapping as a file-like page; the store
  // replaced the zero page by one fresh anonymous page; the page read only
  // still maps the zero page.
  KEXPECT_EQ(get_mm_counter(f.mm, MM_FILEPAGES), 1);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_ANONPAGES), 1);
  KEXPECT(is_zero_pfn(pte_frame(f.pte_of(f.mm, DATA + 0x1000))));
  pte_t written = f.pte_of(f.mm, DATA);
  KEXPECT(!is_zero_pfn(pte_frame(written)));
  KEXPECT(pte_write(written) && pte_dirty(written));
  KEXPECT_EQ(f.read_word(f.mm, DATA + 4), 0x55u);
  KEXPECT_EQ(f.mm->nr_ptes, 2u);
}

// lui t0, 0x40; addiu t1, zero, 0x77; sw t1, 0(t0); sw t1, 0x1000(t0); syscall
const u32 store_two[] = {0x3c080040, 0x24090077, 0xad090000, 0xad091000, 0x0000000c};

KTEST(user_fault, a_write_after_fork_copies_and_after_the_child_exits_reuses) {
  user_fixture f;
  KEXPECT_EQ(f.map(DATA, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), DATA);
  // lui t0, 0x40; addiu t1, zero, 0x55; sw t1, 4(t0); sw t1, 0x1004(t0); syscall
  static const u32 fill[] = {0x3c080040, 0x24090055, 0xad090004, 0xad091004, 0x0000000c};
  f.run(fill, 5);
  KEXPECT(seen.stopped);

  mm_struct* child = mm_alloc();
  KEXPECT(child != nullptr);
  KEXPECT_EQ(dup_mmap(child, f.mm), 0);
  KEXPECT_EQ(child->map_count, f.mm->map_count);
  KEXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), get_mm_counter(f.mm, MM_ANONPAGES));
  u32 shared_pfn = pte_frame(f.pte_of(f.mm, DATA));
  KEXPECT(!pte_write(f.pte_of(f.mm, DATA)));
  KEXPECT(!pte_write(f.pte_of(child, DATA)));
  KEXPECT_EQ(pte_frame(f.pte_of(child, DATA)), shared_pfn);

  // The parent writes the first page: it gets a copy, the child keeps the
  // old contents.
  static const u32 store_first[] = {0x3c080040, 0x24090077, 0xad090000, 0x0000000c};
  f.run(store_first, 4);
  KEXPECT(seen.stopped);
  KEXPECT(pte_frame(f.pte_of(f.mm, DATA)) != shared_pfn);
  KEXPECT_EQ(f.read_word(f.mm, DATA), 0x77u);
  KEXPECT_EQ(f.read_word(f.mm, DATA + 4), 0x55u);
  KEXPECT_EQ(f.read_word(child, DATA), 0u);
  KEXPECT_EQ(page_mapcount(pfn_to_page(shared_pfn)), 1);

  // Once the child is gone, a write to the other page reuses it in place.
  u32 second_pfn = pte_frame(f.pte_of(f.mm, DATA + 0x1000));
  mmput(child);
  f.run(store_two, 5);
  KEXPECT(seen.stopped);
  KEXPECT_EQ(pte_frame(f.pte_of(f.mm, DATA + 0x1000)), second_pfn);
  KEXPECT_EQ(f.read_word(f.mm, DATA + 0x1000), 0x77u);
}

KTEST(user_fault, accesses_the_areas_do_not_allow_are_signalled) {
  user_fixture f;
  struct {
    u32 code[3];
    int signo, si_code;
    u32 addr;
  } cases[] = {
      // lui t0, 0x50; lw t1, 0(t0): no area at all.
      {{0x3c080050, 0x8d090000, 0x0000000c}, SIGSEGV, SEGV_MAPERR, HOLE},
      // lui t0, 1; sw zero, 0x10(t0): a store into the read-only code area.
      {{0x3c080001, 0xad000010, 0x0000000c}, SIGSEGV, SEGV_ACCERR, CODE + 0x10},
  };
  for (const auto& c : cases) {
    f.run(c.code, 3);
    KEXPECT(seen.signalled);
    KEXPECT(!seen.stopped);
    KEXPECT_EQ(last_forced_signal.sig, c.signo);
    KEXPECT_EQ(last_forced_signal.code, c.si_code);
    KEXPECT_EQ(last_forced_signal.addr, c.addr);
    KEXPECT(last_forced_signal.task == get_current());
  }
}

KTEST(user_fault, a_load_just_below_a_stack_grows_it) {
  user_fixture f;
  KEXPECT_EQ(f.map(STACK, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), STACK);
  // lui t0, 0x80; lw t1, -4(t0); syscall
  static const u32 below[] = {0x3c080080, 0x8d09fffc, 0x0000000c};
  f.run(below, 3);
  KEXPECT(seen.stopped);
  vm_area_struct* vma = find_vma(f.mm, STACK);
  // The fault grew the area to the page; faulting its lowest page grew it
  // by one more, keeping a guard below the page in use.
  KEXPECT_EQ(vma->vm_start, STACK - 2 * PAGE_SIZE);
  KEXPECT_EQ(vma->vm_pgoff, (STACK >> 12) - 2);
}

}  // namespace
}  // namespace zelvo
