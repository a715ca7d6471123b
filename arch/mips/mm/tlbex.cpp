// Generation of the TLB exception handlers, shaped to the processor type,
// the page-table layout and the number of CPUs: the refill handler, which
// walks the current directory and writes the entry pair to a random slot,
// and the load, store and modify fast paths, which set the software bits
// of an entry that allows the access with ll/sc and rewrite the probed slot,
// or jump to the slow path.
#include <asm/cpu-info.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/uasm.h>
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbl, 64);
KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbs, 64);
KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbm, 64);
KSEG0_OBJECT_ALIGNED(handler_reg_save_array, handler_reg_save, 32);

namespace {

// Label ids.
enum label_id : int {
  label_leave = 2,
  label_r4000_hazard_first = 5,
  label_nopage_tlbl = 16,
  label_nopage_tlbs = 17,
  label_nopage_tlbm = 18,
  label_smp_pgtable_change = 19,
};

// CP0 register numbers used by the generated code.
constexpr u32 C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_BADVADDR = 8, C0_KSCRATCH = 31;

constexpr u32 REFILL_WORDS = 64;

// The generation buffers, cleared before each handler.
u32 tlb_handler[128];
u32 final_handler[REFILL_WORDS];
uasm_label labels[128];
uasm_reloc relocs[128];

int scratch_reg = -1;
u32 kscratch_used_mask;
int hazard_instance;
bool fastpaths_built;

// The pte masks of the layout in use.
struct pte_masks {
  u32 present, present_read, writable, present_writable, valid_accessed, store_bits, valid;
};
constexpr pte_masks plain_masks = {0x1, 0x3, 0x4, 0x5, 0x48, 0xd8, 0x40};
constexpr pte_masks rixi_masks = {0x1, 0, 0x2, 0x3, 0x84, 0x18c, 0x80};
const pte_masks& masks() { return cpu_has_rixi() ? rixi_masks : plain_masks; }

u32 cputype() { return cpu_data[smp_processor_id()].cputype; }

bool in(u32 type, const u32* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == type) return true;
  return false;
}
template <size_t N> bool in(u32 type, const u32 (&list)[N]) { return in(type, list, N); }

constexpr u32 types_r3000[] = {1, 2, 3, 8, 44, 45, 46};
constexpr u32 types_r4000_hazard[] = {11, 12, 13, 17, 18, 19};
constexpr u32 types_nop_tlbw_nop[] = {20, 23};
constexpr u32 types_nop_nop_tlbw[] = {24, 26, 27, 35, 36};
constexpr u32 types_vr41xx[] = {31, 32, 33, 34, 37, 38};
constexpr u32 types_vr41_tlbw[] = {32, 33, 34, 37, 38};
constexpr u32 types_nop_tlbw[] = {15, 42, 55, 65, 75};
constexpr u32 types_bare_tlbw[] = {25, 28, 29, 30, 47, 48, 49, 56, 57, 58, 59, 60, 63, 64, 67, 68, 69, 70, 71};
constexpr u32 types_probe_nop[] = {20, 23, 24, 26};

bool is_4kc_core() { return (read_c0<CP0_PRID>() & 0x00ffff00u) == 0x00018000u; }

enum class tlb_write { indexed, random };

void emit_tlbw(u32** p, tlb_write w) {
  if (w == tlb_write::indexed) uasm_i_tlbwi(p);
  else uasm_i_tlbwr(p);
}

// The TLB write with the processor's hazard padding.
void build_tlb_write_entry(u32** p, uasm_label** l, uasm_reloc** r, tlb_write w) {
  u32 type = cputype();
  if (in(type, types_r4000_hazard)) {
    if (hazard_instance >= 8) BUG();
    int lid = label_r4000_hazard_first + hazard_instance++;
    uasm_il_bgezl(p, r, 0, lid);
    emit_tlbw(p, w);
    uasm_build_label(l, *p, lid);
    uasm_i_nop(p);
  } else if (in(type, types_nop_tlbw_nop)) {
    uasm_i_nop(p);
    emit_tlbw(p, w);
    uasm_i_nop(p);
  } else if (in(type, types_nop_nop_tlbw)) {
    uasm_i_nop(p);
    uasm_i_nop(p);
    emit_tlbw(p, w);
  } else if (in(type, types_vr41_tlbw)) {
    uasm_i_nop(p);
    uasm_i_nop(p);
    emit_tlbw(p, w);
    uasm_i_nop(p);
    uasm_i_nop(p);
  } else if (type == 39) {
    for (int i = 0; i < 4; ++i) uasm_i_nop(p);
    emit_tlbw(p, w);
  } else if (in(type, types_nop_tlbw)) {
    uasm_i_nop(p);
    emit_tlbw(p, w);
  } else if (type == 61) {
    emit_tlbw(p, w);
    uasm_i_nop(p);
  } else if (type == 54) {
    emit_tlbw(p, w);
  } else if (in(type, types_bare_tlbw)) {
    if (is_4kc_core()) uasm_i_nop(p);
    emit_tlbw(p, w);
  } else {
    panic("No TLB refill handler yet (CPU type: %d)", static_cast<int>(type));
  }
}

void build_tlb_probe_entry(u32** p) {
  if (in(cputype(), types_probe_nop)) uasm_i_nop(p);
  uasm_i_tlbp(p);
}

// ptr = the directory entry of BadVAddr, through this CPU's pgd_current
// word (Context >> 23 is its byte offset); tmp is clobbered.
void build_get_pgde32(u32** p, u32 tmp, u32 ptr) {
  u32 pgdc = pgd_current.kaddr();
  uasm_i_mfc0(p, ptr, C0_CONTEXT);
  uasm_i_lui(p, tmp, uasm_rel_hi(static_cast<s32>(pgdc)));
  uasm_i_srl(p, ptr, ptr, 23);
  uasm_i_addu(p, ptr, tmp, ptr);
  uasm_i_mfc0(p, tmp, C0_BADVADDR);
  uasm_i_lw(p, ptr, uasm_rel_lo(static_cast<s32>(pgdc)), ptr);
  uasm_i_srl(p, tmp, tmp, PGDIR_SHIFT);
  uasm_i_sll(p, tmp, tmp, 2);
  uasm_i_addu(p, ptr, ptr, tmp);
}

// ptr = the even/odd pte pair of the faulting address, from the directory
// entry at ptr and Context's BadVPN2.
void build_get_ptep(u32** p, u32 tmp, u32 ptr) {
  u32 type = cputype();
  if (type == 26) {
    uasm_i_lw(p, ptr, 0, ptr);
    uasm_i_mfc0(p, tmp, C0_CONTEXT);
  } else {
    uasm_i_mfc0(p, tmp, C0_CONTEXT);
    uasm_i_lw(p, ptr, 0, ptr);
  }
  uasm_i_srl(p, tmp, tmp, in(type, types_vr41xx) ? 3 : 1);
  uasm_i_andi(p, tmp, tmp, 0xff8);
  uasm_i_addu(p, ptr, ptr, tmp);
}

void build_convert_pte_to_entrylo(u32** p, u32 reg) {
  if (cpu_has_rixi()) uasm_i_rotr(p, reg, reg, 6);
  else uasm_i_srl(p, reg, reg, 5);
}

// EntryLo0/1 from the pair at ptr; tmp and ptr are clobbered.
void build_update_entries(u32** p, u32 tmp, u32 ptr) {
  uasm_i_lw(p, tmp, 0, ptr);
  uasm_i_lw(p, ptr, 4, ptr);
  build_convert_pte_to_entrylo(p, tmp);
  uasm_i_mtc0(p, tmp, C0_ENTRYLO0);
  build_convert_pte_to_entrylo(p, ptr);
  uasm_i_mtc0(p, ptr, C0_ENTRYLO1);
}

void clear_buffers() {
  memset(tlb_handler, 0, sizeof tlb_handler);
  memset(final_handler, 0, sizeof final_handler);
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
}

void build_r4000_tlb_refill_handler() {
  clear_buffers();
  u32* p = tlb_handler;
  uasm_label* l = labels;
  uasm_reloc* r = relocs;
  build_get_pgde32(&p, UASM_K0, UASM_K1);
  build_get_ptep(&p, UASM_K0, UASM_K1);
  build_update_entries(&p, UASM_K0, UASM_K1);
  build_tlb_write_entry(&p, &l, &r, tlb_write::random);
  uasm_build_label(&l, p, label_leave);
  uasm_i_eret(&p);
  if (p - tlb_handler > static_cast<long>(REFILL_WORDS)) panic("TLB refill handler space exceeded");
  uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
  uasm_resolve_relocs(relocs, labels);
  memcpy(from_kaddr(ebase), final_handler, 0x100);
}

// The R3000-class refill: one pte per page, jr to EPC with rfe.
void build_r3000_tlb_refill_handler() {
  clear_buffers();
  u32* p = tlb_handler;
  u32 pgdc = pgd_current.kaddr();
  uasm_i_mfc0(&p, UASM_K0, C0_BADVADDR);
  uasm_i_lui(&p, UASM_K1, uasm_rel_hi(static_cast<s32>(pgdc)));
  uasm_i_lw(&p, UASM_K1, uasm_rel_lo(static_cast<s32>(pgdc)), UASM_K1);
  uasm_i_srl(&p, UASM_K0, UASM_K0, 22);
  uasm_i_sll(&p, UASM_K0, UASM_K0, 2);
  uasm_i_addu(&p, UASM_K1, UASM_K1, UASM_K0);
  uasm_i_mfc0(&p, UASM_K0, C0_CONTEXT);
  uasm_i_lw(&p, UASM_K1, 0, UASM_K1);
  uasm_i_andi(&p, UASM_K0, UASM_K0, 0xffc);
  uasm_i_addu(&p, UASM_K1, UASM_K1, UASM_K0);
  uasm_i_lw(&p, UASM_K0, 0, UASM_K1);
  uasm_i_nop(&p);
  uasm_i_mtc0(&p, UASM_K0, C0_ENTRYLO0);
  uasm_i_mfc0(&p, UASM_K1, 14);
  uasm_i_tlbwr(&p);
  uasm_i_jr(&p, UASM_K1);
  uasm_i_rfe(&p);
  if (p - tlb_handler > 32) panic("TLB refill handler space exceeded");
  memcpy(from_kaddr(ebase), tlb_handler, 0x80);
}

// ---- Fast paths ------------------------------------------------------------

struct work_regs {
  u32 r1, r2, r3;
};

work_regs build_get_work_registers(u32** p) {
  if (scratch_reg > 0) {
    uasm_i_mtc0(p, 1, C0_KSCRATCH, static_cast<u32>(scratch_reg));
    return {UASM_K0, UASM_K1, 1};
  }
  u32 save = handler_reg_save.kaddr();
  if (NR_CPUS > 1) {
    uasm_i_mfc0(p, UASM_K0, C0_CONTEXT);
    uasm_i_srl(p, UASM_K0, UASM_K0, 25);
    uasm_i_sll(p, UASM_K0, UASM_K0, 5);
    UASM_i_LA(p, UASM_K1, save);
    uasm_i_addu(p, UASM_K0, UASM_K0, UASM_K1);
  } else {
    UASM_i_LA(p, UASM_K0, save);
  }
  uasm_i_sw(p, 1, 0, UASM_K0);
  uasm_i_sw(p, 2, 4, UASM_K0);
  return {UASM_K1, 1, 2};
}

void build_restore_work_registers(u32** p) {
  if (scratch_reg > 0) {
    uasm_i_mfc0(p, 1, C0_KSCRATCH, static_cast<u32>(scratch_reg));
    return;
  }
  uasm_i_lw(p, 1, 0, UASM_K0);
  uasm_i_lw(p, 2, 4, UASM_K0);
}

// The shared head: save, find the pte, load-link it and probe the TLB.
work_regs build_r4000_tlbchange_handler_head(u32** p, uasm_label** l, bool defer_probe) {
  work_regs w = build_get_work_registers(p);
  build_get_pgde32(p, w.r1, w.r2);
  uasm_i_mfc0(p, w.r1, C0_BADVADDR);
  uasm_i_lw(p, w.r2, 0, w.r2);
  uasm_i_srl(p, w.r1, w.r1, 10);
  uasm_i_andi(p, w.r1, w.r1, 0xffc);
  uasm_i_addu(p, w.r2, w.r2, w.r1);
  uasm_build_label(l, *p, label_smp_pgtable_change);
  uasm_i_ll(p, w.r1, 0, w.r2);
  if (!defer_probe) build_tlb_probe_entry(p);
  return w;
}

// Rewrites the probed slot with the pair and returns from the exception.
void build_r4000_tlbchange_handler_tail(u32** p, uasm_label** l, uasm_reloc** r, const work_regs& w) {
  uasm_i_ori(p, w.r2, w.r2, 4);
  uasm_i_xori(p, w.r2, w.r2, 4);
  build_update_entries(p, w.r1, w.r2);
  build_tlb_write_entry(p, l, r, tlb_write::indexed);
  uasm_build_label(l, *p, label_leave);
  build_restore_work_registers(p);
  uasm_i_eret(p);
}

// Sets bits in the pte with sc; a lost race goes back to the reload.
void build_make_pte_bits(u32** p, uasm_reloc** r, const work_regs& w, u32 bits) {
  uasm_i_ori(p, w.r1, w.r1, bits);
  uasm_i_sc(p, w.r1, 0, w.r2);
  uasm_il_beqz(p, r, w.r1, label_smp_pgtable_change);
  uasm_i_nop(p);
}

void build_nopage_exit(u32** p, uasm_label** l, int lid, int write) {
  uasm_build_label(l, *p, lid);
  build_restore_work_registers(p);
  uasm_i_j(p, tlb_do_page_fault_address(write) & 0x0fffffffu);
  uasm_i_nop(p);
}

void finish_fastpath(u32* start, u32* p, const char* what) {
  if (p - start > static_cast<long>(TLB_FASTPATH_WORDS)) panic("TLB %s handler fastpath space exceeded", what);
  uasm_resolve_relocs(relocs, labels);
}

// The state of one fast path being generated: its slot, the emission point,
// the label and relocation cursors and the work registers its head chose.
struct fastpath_build {
  u32* start;
  u32* p;
  uasm_label* l;
  uasm_reloc* r;
  bool defer;
  work_regs w;
};

fastpath_build begin_fastpath(tlb_fastpath* slot) {
  fastpath_build b{};
  b.start = slot->words;
  memset(b.start, 0, sizeof(tlb_fastpath));
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  b.p = b.start;
  b.l = labels;
  b.r = relocs;
  b.defer = is_4kc_core();
  b.w = build_r4000_tlbchange_handler_head(&b.p, &b.l, b.defer);
  return b;
}

// The common end of the store and modify paths, once the entry's bits were
// checked: mark the entry written, rewrite it, and leave to the slow path on
// the check's failure.
void finish_store_fastpath(fastpath_build& b, int nopage_label, const char* what) {
  uasm_i_nop(&b.p);
  if (b.defer) build_tlb_probe_entry(&b.p);
  build_make_pte_bits(&b.p, &b.r, b.w, masks().store_bits);
  build_r4000_tlbchange_handler_tail(&b.p, &b.l, &b.r, b.w);
  build_nopage_exit(&b.p, &b.l, nopage_label, 1);
  finish_fastpath(b.start, b.p, what);
}

void build_r4000_tlb_load_handler() {
  fastpath_build b = begin_fastpath(handle_tlbl.get());
  u32*& p = b.p;
  uasm_label*& l = b.l;
  uasm_reloc*& r = b.r;
  const work_regs& w = b.w;
  const pte_masks& m = masks();
  if (cpu_has_rixi()) {
    uasm_i_andi(&p, w.r3, w.r1, m.present);
    uasm_il_beqz(&p, &r, w.r3, label_nopage_tlbl);
  } else {
    uasm_i_andi(&p, w.r3, w.r1, m.present_read);
    uasm_i_xori(&p, w.r3, w.r3, m.present_read);
    uasm_il_bnez(&p, &r, w.r3, label_nopage_tlbl);
  }
  if (b.defer) build_tlb_probe_entry(&p);
  if (cpu_has_rixi()) {
    constexpr int label_tlbl_goaround1 = 14;
    uasm_i_andi(&p, w.r3, w.r1, m.valid);
    uasm_il_beqz(&p, &r, w.r3, label_tlbl_goaround1);
    uasm_i_nop(&p);
    uasm_i_tlbr(&p);
    uasm_i_andi(&p, w.r3, w.r2, 4);
    uasm_i_beq(&p, w.r3, 0, 8);
    uasm_i_mfc0(&p, w.r3, C0_ENTRYLO0);
    uasm_i_mfc0(&p, w.r3, C0_ENTRYLO1);
    uasm_i_andi(&p, w.r3, w.r3, 2);
    uasm_il_bnez(&p, &r, w.r3, label_nopage_tlbl);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, label_tlbl_goaround1);
  }
  build_make_pte_bits(&p, &r, w, m.valid_accessed);
  build_r4000_tlbchange_handler_tail(&p, &l, &r, w);
  build_nopage_exit(&p, &l, label_nopage_tlbl, 0);
  finish_fastpath(b.start, p, "load");
}

void build_r4000_tlb_store_handler() {
  fastpath_build b = begin_fastpath(handle_tlbs.get());
  const pte_masks& m = masks();
  uasm_i_andi(&b.p, b.w.r3, b.w.r1, m.present_writable);
  uasm_i_xori(&b.p, b.w.r3, b.w.r3, m.present_writable);
  uasm_il_bnez(&b.p, &b.r, b.w.r3, label_nopage_tlbs);
  finish_store_fastpath(b, label_nopage_tlbs, "store");
}

void build_r4000_tlb_modify_handler() {
  fastpath_build b = begin_fastpath(handle_tlbm.get());
  uasm_i_andi(&b.p, b.w.r3, b.w.r1, masks().writable);
  uasm_il_beqz(&b.p, &b.r, b.w.r3, label_nopage_tlbm);
  finish_store_fastpath(b, label_nopage_tlbm, "modify");
}

void allocate_kscratch() {
  u32 available = cpu_data[0].kscratch_mask & ~kscratch_used_mask;
  if (!available) {
    scratch_reg = -1;
    return;
  }
  int r = __builtin_ctz(available);
  kscratch_used_mask |= 1u << r;
  scratch_reg = r;
}

}  // namespace

void build_tlb_refill_handler() {
  u32 type = cputype();
  if (in(type, types_r3000)) {
    build_r3000_tlb_refill_handler();
    // The R3000 fast paths are not part of this kernel's processors.
    return;
  }
  if (type == 9 || type == 10) panic("No R6000 TLB refill handler yet");
  if (type == 43) panic("No R8000 TLB refill handler yet");
  if (!fastpaths_built) {
    allocate_kscratch();
    tlb_slow_paths_init();
    build_r4000_tlb_load_handler();
    build_r4000_tlb_store_handler();
    build_r4000_tlb_modify_handler();
    fastpaths_built = true;
  }
  build_r4000_tlb_refill_handler();
}

void flush_tlb_handlers() {
  local_flush_icache_range(to_kaddr(handle_tlbl.get()), to_kaddr(handle_tlbl.get()) + sizeof(tlb_fastpath));
  local_flush_icache_range(to_kaddr(handle_tlbs.get()), to_kaddr(handle_tlbs.get()) + sizeof(tlb_fastpath));
  local_flush_icache_range(to_kaddr(handle_tlbm.get()), to_kaddr(handle_tlbm.get()) + sizeof(tlb_fastpath));
}

}  // namespace zelvo
