// Generation of clear_page and copy_page: unrolled loops shaped to the word
// size and cache-line size, with prefetch hints (or create-dirty-exclusive
// cache operations) that stop short of the page's end, followed by a loop
// without hints for the last bytes.
#include <asm/cpu-info.h>
#include <asm/kpgtable.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <zelvo/bug.h>
#include <zelvo/kseg0.h>
#include <zelvo/string.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

namespace {

constexpr u32 CLEAR_PAGE_WORDS = 74;
constexpr u32 COPY_PAGE_WORDS = 338;

struct clear_page_slot {
  u32 words[CLEAR_PAGE_WORDS];
};
struct copy_page_slot {
  u32 words[COPY_PAGE_WORDS];
};
KSEG0_OBJECT_ALIGNED(clear_page_slot, clear_page_array, 64);
KSEG0_OBJECT_ALIGNED(copy_page_slot, copy_page_array, 64);
bool clear_page_built, copy_page_built;

// Label ids.
enum : int { label_clear_nopref = 1, label_clear_pref, label_copy_nopref, label_copy_pref_both, label_copy_pref_store };

constexpr u32 A0 = UASM_A0, A1 = UASM_A1, A2 = UASM_A2, T9 = UASM_T9, ZERO = UASM_ZERO;
constexpr u32 T[4] = {UASM_T0, UASM_T0 + 1, UASM_T0 + 2, UASM_T0 + 3};

struct prefetch_parameters {
  int clear_word_size, copy_word_size, cache_line_size;
  int half_clear_loop_size, half_copy_loop_size;
  u32 pref_src_mode, pref_dst_mode;
  int pref_bias_copy_load, pref_bias_copy_store, pref_bias_clear_store;
};
prefetch_parameters pp;

uasm_label labels[5];
uasm_reloc relocs[5];

const cpuinfo_mips& boot_cpu() { return cpu_data[0]; }
bool has_64bit_isa() { return boot_cpu().isa_level & 0x19c; }

int min_int(int a, int b) { return a < b ? a : b; }
int max_int(int a, int b) { return a > b ? a : b; }

void set_prefetch_parameters() {
  pp = prefetch_parameters{};
  pp.clear_word_size = has_64bit_isa() ? 8 : 4;
  pp.copy_word_size = 4;
  u32 options = boot_cpu().options;
  if (options & MIPS_CPU_PREFETCH) {
    pp.cache_line_size = 64;
    u32 type = boot_cpu().cputype;
    if (type == 25 || type == 42) {
      pp.pref_bias_copy_load = 256;
    } else if (type >= 28 && type <= 30) {
      pp.pref_bias_clear_store = 512;
      pp.pref_bias_copy_load = 256;
      pp.pref_bias_copy_store = 256;
      pp.pref_src_mode = 4;
      pp.pref_dst_mode = 5;
    } else if (type == 69 || type == 70) {
      pp.pref_bias_clear_store = pp.pref_bias_copy_load = pp.pref_bias_copy_store = 128;
      bool old_sb1 = type == 69 && (boot_cpu().processor_id & 0xff) < 2;
      pp.pref_src_mode = old_sb1 ? 0 : 4;
      pp.pref_dst_mode = old_sb1 ? 1 : 5;
    } else {
      pp.pref_bias_clear_store = 128;
      pp.pref_bias_copy_load = 256;
      pp.pref_bias_copy_store = 128;
      pp.pref_src_mode = 4;
      pp.pref_dst_mode = 30;
    }
  } else if (options & MIPS_CPU_CACHE_CDEX_S) {
    pp.cache_line_size = 0;
  } else if (options & MIPS_CPU_CACHE_CDEX_P) {
    pp.cache_line_size = 64;
  }
  pp.half_clear_loop_size =
      min_int(16 * pp.clear_word_size, max_int(pp.cache_line_size / 2, 4 * pp.clear_word_size));
  pp.half_copy_loop_size = min_int(64, max_int(pp.cache_line_size / 2, 16));
}

// dst = src + value.
void build_addiu_rt_rs(u32** p, u32 dst, u32 src, u32 value) {
  if (value <= 0x7fff) {
    uasm_i_addiu(p, dst, src, static_cast<s32>(value));
    return;
  }
  uasm_i_lui(p, T9, uasm_rel_hi(static_cast<s32>(value)));
  uasm_i_addiu(p, T9, T9, uasm_rel_lo(static_cast<s32>(value)));
  uasm_i_addu(p, dst, src, T9);
}

bool line_aligned(int off) { return (off & (pp.cache_line_size - 1)) == 0; }

// The create-dirty-exclusive operation on the destination line at off.
void cdex_step(u32** p, int off) {
  u32 options = boot_cpu().options;
  if (options & MIPS_CPU_CACHE_CDEX_S) uasm_i_cache(p, 0x0f, off, A0);
  else if (options & MIPS_CPU_CACHE_CDEX_P) uasm_i_cache(p, 0x0d, off, A0);
}

void build_clear_pref(u32** p, int off) {
  if (!line_aligned(off)) return;
  if (pp.pref_bias_clear_store) {
    uasm_i_pref(p, pp.pref_dst_mode, pp.pref_bias_clear_store + off, A0);
  } else if (pp.cache_line_size == 2 * pp.half_clear_loop_size) {
    cdex_step(p, off);
  }
}

void build_clear_store(u32** p, int off) {
  if (has_64bit_isa()) uasm_i_sd(p, ZERO, off, A0);
  else uasm_i_sw(p, ZERO, off, A0);
}

// One turn of the clear loop: two halves around the pointer increment, the
// last store in the branch's delay slot.
void build_clear_loop(u32** p, uasm_label** l, uasm_reloc** r, int lid, bool prefetch) {
  uasm_build_label(l, *p, lid);
  int off = 0;
  for (; off < pp.half_clear_loop_size; off += pp.clear_word_size) {
    if (prefetch) build_clear_pref(p, off);
    build_clear_store(p, off);
  }
  build_addiu_rt_rs(p, A0, A0, static_cast<u32>(2 * off));
  for (off = -off; off < 0; off += pp.clear_word_size) {
    if (prefetch) build_clear_pref(p, off);
    if (off == -pp.clear_word_size) uasm_il_bne(p, r, A0, A2, lid);
    build_clear_store(p, off);
  }
}

void build_copy_load_pref(u32** p, int off) {
  if (pp.pref_bias_copy_load && line_aligned(off)) uasm_i_pref(p, pp.pref_src_mode, pp.pref_bias_copy_load + off, A1);
}

void build_copy_store_pref(u32** p, int off) {
  if (!line_aligned(off)) return;
  if (pp.pref_bias_copy_store) {
    uasm_i_pref(p, pp.pref_dst_mode, pp.pref_bias_copy_store + off, A0);
  } else if (pp.cache_line_size == 2 * pp.half_copy_loop_size) {
    cdex_step(p, off);
  }
}

void build_copy_load(u32** p, u32 reg, int off) { uasm_i_lw(p, reg, off, A1); }
void build_copy_store(u32** p, u32 reg, int off) { uasm_i_sw(p, reg, off, A0); }

// Four words: loads, then stores; with last, the loop branch goes before
// the final store.
void build_copy_group(u32** p, uasm_reloc** r, int off, bool load_pref, bool store_pref, bool last, int lid) {
  int w = pp.copy_word_size;
  for (int k = 0; k < 4; ++k) {
    if (load_pref) build_copy_load_pref(p, off + k * w);
    build_copy_load(p, T[k], off + k * w);
  }
  for (int k = 0; k < 4; ++k) {
    if (store_pref) build_copy_store_pref(p, off + k * w);
    if (last && k == 3) uasm_il_bne(p, r, A2, A0, lid);
    build_copy_store(p, T[k], off + k * w);
  }
}

void build_copy_loop(u32** p, uasm_label** l, uasm_reloc** r, int lid, bool load_pref, bool store_pref) {
  uasm_build_label(l, *p, lid);
  int step = 4 * pp.copy_word_size;
  int off = 0;
  for (; off < pp.half_copy_loop_size; off += step) build_copy_group(p, r, off, load_pref, store_pref, false, lid);
  build_addiu_rt_rs(p, A1, A1, static_cast<u32>(2 * off));
  build_addiu_rt_rs(p, A0, A0, static_cast<u32>(2 * off));
  for (off = -off; off < 0; off += step) build_copy_group(p, r, off, load_pref, store_pref, off + step >= 0, lid);
}

// a2 = a0 + off: an ori when a0 is page aligned and off fits.
void build_end_marker(u32** p, int bias, int off) {
  if (!bias || off > 0xffff) build_addiu_rt_rs(p, A2, A0, static_cast<u32>(off));
  else uasm_i_ori(p, A2, A0, static_cast<u32>(off));
}

void reset_labels(uasm_label** l, uasm_reloc** r) {
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  *l = labels;
  *r = relocs;
}

// Writes a routine built elsewhere (its branches are relative) over the
// live one word by word, each word only when it changes: a routine built
// again the same is never seen half-written by a CPU running it.
void install_routine(u32* live, const u32* built, u32 words) {
  for (u32 i = 0; i < words; ++i) {
    if (live[i] != built[i]) __atomic_store_n(&live[i], built[i], __ATOMIC_RELAXED);
  }
}

}  // namespace

void build_clear_page() {
  set_prefetch_parameters();
  int bias = pp.pref_bias_clear_store;
  BUG_ON(bias % (2 * pp.clear_word_size) || bias > static_cast<int>(PAGE_SIZE));
  // Built aside and then installed: the second CPU builds the routine
  // again while the first may be running it.
  static clear_page_slot scratch;
  u32* start = scratch.words;
  u32* p = start;
  uasm_label* l;
  uasm_reloc* r;
  reset_labels(&l, &r);
  memset(start, 0, sizeof(clear_page_slot));
  build_end_marker(&p, bias, static_cast<int>(PAGE_SIZE) - bias);
  if (pp.cache_line_size) {
    int n = min_int(8, bias / pp.cache_line_size) * pp.cache_line_size;
    for (int off = -n; off < 0; off += pp.cache_line_size) build_clear_pref(&p, off);
  }
  build_clear_loop(&p, &l, &r, label_clear_pref, true);
  if (bias) {
    build_addiu_rt_rs(&p, A2, A0, static_cast<u32>(bias));
    build_clear_loop(&p, &l, &r, label_clear_nopref, false);
  }
  uasm_i_jr(&p, UASM_RA);
  uasm_i_nop(&p);
  BUG_ON(p > start + CLEAR_PAGE_WORDS);
  uasm_resolve_relocs(relocs, labels);
  install_routine(clear_page_array->words, start, CLEAR_PAGE_WORDS);
  clear_page_built = true;
}

void build_copy_page() {
  set_prefetch_parameters();
  int load_bias = pp.pref_bias_copy_load, store_bias = pp.pref_bias_copy_store;
  BUG_ON(load_bias % (8 * pp.copy_word_size) || store_bias % (8 * pp.copy_word_size));
  BUG_ON(load_bias > static_cast<int>(PAGE_SIZE) || store_bias > load_bias);
  static copy_page_slot scratch;  // built aside, as the clear routine
  u32* start = scratch.words;
  u32* p = start;
  uasm_label* l;
  uasm_reloc* r;
  reset_labels(&l, &r);
  memset(start, 0, sizeof(copy_page_slot));
  build_end_marker(&p, load_bias, static_cast<int>(PAGE_SIZE) - load_bias);
  int line = pp.cache_line_size;
  if (line && load_bias) {
    int n = min_int(8, load_bias / line) * line;
    for (int off = -n; off < 0; off += line) uasm_i_pref(&p, pp.pref_src_mode, load_bias + off, A1);
  }
  // Without a store bias the prefetch-ahead reaches no line.
  if (line && store_bias) {
    int n = min_int(8, store_bias / line) * line;
    for (int off = -n; off < 0; off += line) uasm_i_pref(&p, pp.pref_dst_mode, store_bias + off, A0);
  }
  build_copy_loop(&p, &l, &r, label_copy_pref_both, true, true);
  if (load_bias != store_bias) {
    build_addiu_rt_rs(&p, A2, A0, static_cast<u32>(load_bias - store_bias));
    build_copy_loop(&p, &l, &r, label_copy_pref_store, false, true);
  }
  if (store_bias) {
    build_addiu_rt_rs(&p, A2, A0, static_cast<u32>(store_bias));
    build_copy_loop(&p, &l, &r, label_copy_nopref, false, false);
  }
  uasm_i_jr(&p, UASM_RA);
  uasm_i_nop(&p);
  BUG_ON(p > start + COPY_PAGE_WORDS);
  uasm_resolve_relocs(relocs, labels);
  install_routine(copy_page_array->words, start, COPY_PAGE_WORDS);
  copy_page_built = true;
}

u32 clear_page_address() { return clear_page_array.kaddr(); }
u32 copy_page_address() { return copy_page_array.kaddr(); }

#ifdef ZELVO_HOSTED

namespace {

// The address at which the interpreter reaches a kernel page without the
// TLB: the page itself in the direct windows, else its frame's direct
// alias when the frame lies below 512 MB; 0 when there is none.
u32 direct_alias(u32 addr) {
  if (addr >= 0x80000000u && addr < 0xC0000000u) return addr;
  u32 phys;
  if (addr < 0xE0000000u) {
    phys = addr - 0xA0000000u;
  } else {
    pte_t* pte = kernel_pte_lookup(addr & PAGE_MASK, false);
    if (!pte || !pte_present(*pte)) return 0;
    phys = (pte_pfn(*pte) << PAGE_SHIFT) | (addr & ~PAGE_MASK);
  }
  return phys < 0x20000000u ? 0x80000000u + phys : 0;
}

}  // namespace

// The generated routines run in the interpreter. Mapped kernel space has no
// TLB entries for the interpreter yet, so a mapped page is reached through
// its direct alias; a page without one, and any page before the routines
// are generated (kernel tests that run without the cache set-up), is done
// natively.
void clear_page(void* page) {
  u32 at = direct_alias(to_kaddr(page));
  if (!clear_page_built || !at) {
    memset(page, 0, PAGE_SIZE);
    return;
  }
  zs_jalr(clear_page_address(), at, 0, 0, 0);
}

void copy_page(void* to, const void* from) {
  u32 dst = direct_alias(to_kaddr(to)), src = direct_alias(to_kaddr(from));
  if (!copy_page_built || !dst || !src) {
    memcpy(to, from, PAGE_SIZE);
    return;
  }
  zs_jalr(copy_page_address(), dst, src, 0, 0);
}

#else

void clear_page(void* page) { reinterpret_cast<void (*)(void*)>(clear_page_array.get())(page); }
void copy_page(void* to, const void* from) {
  reinterpret_cast<void (*)(void*, const void*)>(copy_page_array.get())(to, from);
}

#endif

}  // namespace zelvo
