// The generated TLB handlers at work: a user routine runs in the
// interpreter over a test address space whose loads, stores and fetches are
// served by the refill handler and the fast paths; a store to a read-only
// page and a load from an absent page reach the slow paths. The flushes of
// a page and of an address space make entries stop matching.
#include <asm/ktest_processor_state.h>
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/except_vector.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uasm.h>
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/seam.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr u32 CODE = 0x00010000, DATA = 0x00020000, READ_ONLY = 0x00021000, ABSENT = 0x00023000;
constexpr u32 USER_PROT = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | (3u << _CACHE_SHIFT);
constexpr u32 RO_PROT = _PAGE_PRESENT | _PAGE_READ | (3u << _CACHE_SHIFT);

// What the test's native entries saw.
struct observed {
  u32 resume;         // where the interpreted call returns to its caller
  bool stopped;       // the routine ended with syscall
  int slow_path;      // -1, or the write flag of the slow path reached
  u32 badvaddr, epc;  // at the slow path
  zs_regs regs;       // at the stop
};
observed seen;

void enter_user(zs_regs* r) {
  seen.resume = r->gpr[31];
  write_c0<CP0_EPC>(r->gpr[4]);
  write_c0_status(0x10 | ST0_EXL);  // user mode once EXL clears; CU0 off
  zs_eret_to(r);
}

void stop(zs_regs* r) {
  seen.stopped = true;
  seen.regs = *r;
  r->pc = seen.resume;
}

template <int Write> void slow_path(zs_regs* r) {
  seen.slow_path = Write;
  seen.badvaddr = read_c0<CP0_BADVADDR>();
  seen.epc = read_c0<CP0_EPC>();
  seen.regs = *r;
  r->pc = seen.resume;
}

struct tlb_fixture : ktest::saved_processor_state {
  u32* pgd;
  u32* ptes;
  u8* frames[4];
  u32* entries;  // KSEG0 words for the test's native entries
  mm_struct mm{};

  tlb_fixture() {
    cpu_probe();
    cpu_cache_init();
    cpu_data[0].asid_cache = ASID_FIRST_VERSION;
    write_c0_context(0);
    pgd = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    ptes = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    entries = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    for (u8*& f : frames) f = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
    pgd_init(pgd);
    pgd[pgd_index(CODE)] = to_kaddr(ptes);
    ptes[pte_index(CODE)] = ktest::pfn_of(frames[0]) | USER_PROT;
    ptes[pte_index(DATA)] = ktest::pfn_of(frames[1]) | USER_PROT;
    ptes[pte_index(READ_ONLY)] = ktest::pfn_of(frames[2]) | RO_PROT;
    mm.pgd = pgd;
    init_new_context(&mm);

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
    switch_address_space(nullptr, &mm);
  }

  ~tlb_fixture() {
    tlb_slow_paths_init();
    local_flush_tlb_all();
    for (u8* f : frames) free_page(reinterpret_cast<unsigned long>(f));
    free_page(reinterpret_cast<unsigned long>(entries));
    free_page(reinterpret_cast<unsigned long>(ptes));
    free_page(reinterpret_cast<unsigned long>(pgd));
  }

  // Runs code at CODE in user mode until it stops or faults to a slow path.
  void run(const u32* words, u32 n) {
    memcpy(frames[0], words, n * 4);
    seen = observed{};
    seen.slow_path = -1;
    zs_jalr(to_kaddr(entries), CODE, 0, 0, 0);
    write_c0_status(saved_status);
  }

  u32 pte(u32 addr) { return ptes[pte_index(addr)]; }

  // Whether the TLB holds the pair of addr for an ASID.
  static bool tlb_has(u32 addr, u32 asid) {
    u32 hi = read_c0<CP0_ENTRYHI>();
    write_c0<CP0_ENTRYHI>((addr & ~0x1fffu) | asid);
    tlb_probe();
    bool hit = !(read_c0<CP0_INDEX>() & 0x80000000u);
    write_c0<CP0_ENTRYHI>(hi);
    return hit;
  }
};

// lui t0, 2; lw t1, 0(t0); addiu t1, t1, 1; sw t1, 4(t0); lw t2, 0x1000(t0);
// addiu at, zero, 7; addiu v0, zero, 9; syscall
const u32 load_and_store[] = {0x3c080002, 0x8d090000, 0x25290001, 0xad090004,
                              0x8d0a1000, 0x24010007, 0x24020009, 0x0000000c};

KTEST(tlbex, refill_and_fast_paths_serve_user_loads_stores_and_fetches) {
  tlb_fixture f;
  *reinterpret_cast<u32*>(f.frames[1]) = 0x1234;
  *reinterpret_cast<u32*>(f.frames[2]) = 0x5678;
  f.run(load_and_store, 8);
  KEXPECT(seen.stopped);
  KEXPECT_EQ(seen.slow_path, -1);
  KEXPECT_EQ(reinterpret_cast<u32*>(f.frames[1])[1], 0x1235u);
  KEXPECT_EQ(seen.regs.gpr[10], 0x5678u);
  // The fast paths left registers 1 and 2 as the routine set them.
  KEXPECT_EQ(seen.regs.gpr[1], 7u);
  KEXPECT_EQ(seen.regs.gpr[2], 9u);
  // The store made its entry accessed, modified, valid and dirty; the loads
  // of the code and the read-only page made theirs valid and accessed.
  KEXPECT_EQ(f.pte(DATA) & 0xd8u, 0xd8u);
  KEXPECT_EQ(f.pte(READ_ONLY) & 0xd8u, 0x48u);
  KEXPECT_EQ(f.pte(CODE) & 0x48u, 0x48u);
  u32 asid = cpu_asid(0, &f.mm);
  KEXPECT(f.tlb_has(DATA, asid));
  KEXPECT(f.tlb_has(CODE, asid));
}

KTEST(tlbex, faults_the_fast_paths_cannot_serve_reach_the_slow_paths) {
  tlb_fixture f;
  // Load from the read-only page (its pair comes into the TLB, clean), then
  // store to it: the modify handler finds no write permission.
  static const u32 store_read_only[] = {0x3c080002, 0x8d0a1000, 0x24010007, 0xad0a1000, 0x0000000c};
  f.run(store_read_only, 5);
  KEXPECT(!seen.stopped);
  KEXPECT_EQ(seen.slow_path, 1);
  KEXPECT_EQ(seen.badvaddr, READ_ONLY);
  KEXPECT_EQ(seen.epc, CODE + 12);
  KEXPECT_EQ(seen.regs.gpr[1], 7u);  // restored before the jump
  KEXPECT_EQ(f.pte(READ_ONLY) & (_PAGE_MODIFIED | _PAGE_DIRTY), 0u);

  // A load from an absent page: the refill writes an invalid pair, the load
  // handler finds no present entry.
  static const u32 load_absent[] = {0x3c080002, 0x8d0a3000, 0x0000000c};
  f.run(load_absent, 3);
  KEXPECT_EQ(seen.slow_path, 0);
  KEXPECT_EQ(seen.badvaddr, ABSENT);
  KEXPECT_EQ(seen.epc, CODE + 4);

  // A store to a page without a page table at all.
  static const u32 store_unmapped[] = {0x3c080100, 0xad000000, 0x0000000c};
  f.run(store_unmapped, 3);
  KEXPECT_EQ(seen.slow_path, 1);
  KEXPECT_EQ(seen.badvaddr, 0x01000000u);
}

KTEST(tlbex, flushed_entries_no_longer_hit) {
  tlb_fixture f;
  f.run(load_and_store, 8);
  u32 asid = cpu_asid(0, &f.mm);
  vm_area_struct vma{};
  vma.vm_mm = &f.mm;
  vma.vm_end = 0x00400000;
  vma.vm_flags = VM_READ | VM_WRITE;
  KEXPECT(f.tlb_has(DATA, asid));
  local_flush_tlb_page(&vma, DATA + 0x1000);  // the odd page: the pair goes
  KEXPECT(!f.tlb_has(DATA, asid));
  KEXPECT(f.tlb_has(CODE, asid));
  // Dropping the address space's ASID: its entries stop matching.
  local_flush_tlb_mm(&f.mm);
  u32 new_asid = cpu_asid(0, &f.mm);
  KEXPECT(new_asid != asid);
  KEXPECT_EQ(read_c0<CP0_ENTRYHI>() & ASID_MASK, new_asid);
  KEXPECT(!f.tlb_has(CODE, new_asid));
  // The routine runs again under the new ASID.
  f.run(load_and_store, 8);
  KEXPECT(seen.stopped);
  KEXPECT(f.tlb_has(CODE, new_asid));
  local_flush_tlb_range(&vma, CODE, CODE + 1);
  KEXPECT(!f.tlb_has(CODE, new_asid));
}

KTEST(tlbex, refill_handler_is_the_straight_walk) {
  tlb_fixture f;
  const u32* v = from_kaddr<u32>(ebase);
  u32 pgdc = pgd_current.kaddr();
  // 22 instructions, no branch, ending in tlbwr; eret, then zero words.
  KEXPECT_EQ(v[0], 0x401b2000u);                                      // mfc0 k1, Context
  KEXPECT_EQ(v[1], 0x3c1a0000u | static_cast<u32>(uasm_rel_hi(static_cast<s32>(pgdc))) & 0xffffu);
  KEXPECT_EQ(v[20], 0x42000006u);  // tlbwr
  KEXPECT_EQ(v[21], 0x42000018u);  // eret
  KEXPECT_EQ(v[22], 0u);
}

KTEST(tlb, asid_generation_wraps_with_a_flush) {
  cpuinfo_mips saved = cpu_data[0];
  cpu_data[0].tlbsize = 32;
  cpu_data[0].asid_cache = 0x1ff;
  mm_struct mm{};
  assign_new_asid(&mm, 0);
  KEXPECT_EQ(mm.context[0], 0x200u);
  cpu_data[0].asid_cache = 0xffffffffu;
  assign_new_asid(&mm, 0);
  KEXPECT_EQ(mm.context[0], ASID_FIRST_VERSION);
  cpu_data[0] = saved;
}

}  // namespace
}  // namespace zelvo
