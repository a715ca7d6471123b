// Temporary coherent mappings: the slot of each colour and context, the
// wired entries they take and give back, what is seen through them by
// native code and by the CPU's own translation, and the user-page copies
// built on them.
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/kmap_coherent.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <zelvo/gfp.h>
#include <zelvo/hardirq.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/preempt.h>
#include <zelvo/seam.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Two pages, the first mapped in user space as far as its record tells.
struct two_pages {
  page* user;
  page* other;
  two_pages() {
    cpu_probe();
    cpu_cache_init();
    user = alloc_page(GFP_KERNEL);
    other = alloc_page(GFP_KERNEL);
    user->_mapcount = 0;
    memset(page_address(user), 0x5a, PAGE_SIZE);
    memset(page_address(other), 0, PAGE_SIZE);
  }
  ~two_pages() {
    reset_page_mapcount(user);
    user->flags &= ~(1u << PG_dcache_dirty);
    other->flags &= ~(1u << PG_dcache_dirty);
    __free_page(user);
    __free_page(other);
  }
};

struct tlb_pair {
  u32 entryhi, lo0, lo1;
};

tlb_pair read_tlb(u32 index) {
  u32 hi = read_c0<CP0_ENTRYHI>();
  write_c0<CP0_INDEX>(index);
  tlb_read();
  tlb_pair p{read_c0<CP0_ENTRYHI>(), read_c0<CP0_ENTRYLO0>(), read_c0<CP0_ENTRYLO1>()};
  write_c0<CP0_ENTRYHI>(hi);
  return p;
}

KTEST(kmap_coherent, slot_follows_the_user_colour_and_the_context) {
  two_pages p;
  struct {
    u32 uaddr;
    u32 hardirq;
    u32 slot;
  } cases[] = {
      {0x12345000, 0, 0xFFFD5000}, {0x12345000, HARDIRQ_OFFSET, 0xFFFDD000}, {0x7FFF7FFF, 0, 0xFFFD7000},
      {0x00008000, 0, 0xFFFD0000}, {0x00003abc, SOFTIRQ_OFFSET, 0xFFFDB000},
  };
  for (const auto& c : cases) {
    u32 before = preempt_count();
    preempt_count_add(c.hardirq);
    void* at = kmap_coherent(p.user, c.uaddr);
    KEXPECT_EQ(to_kaddr(at), c.slot);
    KEXPECT_EQ(preempt_count(), before + c.hardirq + 1);
    kunmap_coherent();
    preempt_count_sub(c.hardirq);
    KEXPECT_EQ(preempt_count(), before);
  }
}

KTEST(kmap_coherent, nested_mappings_take_and_give_back_wired_entries_in_order) {
  two_pages p;
  u32 w = read_c0<CP0_WIRED>();
  u8* outer = static_cast<u8*>(kmap_coherent(p.user, 0x00401000));
  KEXPECT_EQ(read_c0<CP0_WIRED>(), w + 1);
  tlb_pair e = read_tlb(w);
  KEXPECT_EQ(e.entryhi & ~0xffu, 0xFFFD0000u);  // the pair holding 0xFFFD1000
  KEXPECT_EQ(e.lo0, e.lo1);
  KEXPECT_EQ(e.lo0 & 0x3, 0x3u);  // valid and global
  KEXPECT_EQ((e.lo0 >> 6) << 12, page_to_pfn(p.user) << PAGE_SHIFT);

  u8* inner = static_cast<u8*>(kmap_coherent(p.other, 0x00402000));
  KEXPECT_EQ(read_c0<CP0_WIRED>(), w + 2);
  KEXPECT_EQ(to_kaddr(inner), 0xFFFD2000u);
  // Both pages are reached natively and by the CPU through the same
  // addresses; a store through one is the page's own.
  KEXPECT_EQ(outer[17], 0x5au);
  KEXPECT_EQ(inner[17], 0u);
  inner[100] = 0x77;
  KEXPECT_EQ(static_cast<u8*>(page_address(p.other))[100], 0x77u);
  u32 word = 0;
  KEXPECT_EQ(zs_mapped_load(to_kaddr(outer) + 8, 4, ZS_UACCESS_EPC, &word), 0u);
  KEXPECT_EQ(word, 0x5a5a5a5au);
  KEXPECT_EQ(zs_mapped_store(to_kaddr(inner) + 200, 4, 0x01020304u, ZS_UACCESS_EPC), 0u);
  u32 stored;
  memcpy(&stored, static_cast<u8*>(page_address(p.other)) + 200, 4);
  KEXPECT_EQ(stored, 0x01020304u);

  kunmap_coherent();
  KEXPECT_EQ(read_c0<CP0_WIRED>(), w + 1);
  e = read_tlb(w + 1);
  KEXPECT_EQ(e.entryhi & ~0xffu, unique_entryhi(w + 1));
  KEXPECT_EQ(e.lo0 | e.lo1, 0u);
  KEXPECT_EQ(read_tlb(w).entryhi & ~0xffu, 0xFFFD0000u);
  kunmap_coherent();
  KEXPECT_EQ(read_c0<CP0_WIRED>(), w);
  KEXPECT_EQ(read_tlb(w).entryhi & ~0xffu, unique_entryhi(w));
}

// Remote access: a page mapped in user space is written and read at the
// owner's colour; any other through the kernel's address, marked for a
// later write-back. A write into code drops the page from the caches of
// the owner's view.
struct flush_record {
  int calls;
  vm_area_struct* vma;
  u32 addr, pfn;
};
flush_record flushed;
void record_flush(vm_area_struct* vma, u32 addr, u32 pfn) { flushed = {flushed.calls + 1, vma, addr, pfn}; }

KTEST(kmap_coherent, remote_copies_reach_the_page_and_flush_code) {
  two_pages p;
  auto saved = flush_cache_page;
  flush_cache_page = record_flush;
  vm_area_struct text{}, data{};
  text.vm_flags = VM_READ | VM_EXEC;
  data.vm_flags = VM_READ | VM_WRITE;
  const char msg[] = "poked";
  struct {
    vm_area_struct* vma;
    page* pg;
    u32 uaddr;
    bool marked;
    int flushes;
  } cases[] = {
      {&text, p.user, 0x00400ffa, false, 1},
      {&data, p.user, 0x00413010, false, 0},
      {&text, p.other, 0x00400010, true, 1},
      {&data, p.other, 0x10000123, true, 0},
  };
  u32 pcount = preempt_count();
  for (const auto& c : cases) {
    flushed = {};
    u8* kaddr = static_cast<u8*>(page_address(c.pg)) + (c.uaddr & 0xfff);
    u32 len = c.uaddr % PAGE_SIZE + sizeof msg <= PAGE_SIZE ? sizeof msg : PAGE_SIZE - c.uaddr % PAGE_SIZE;
    copy_to_user_page(c.vma, c.pg, c.uaddr, kaddr, msg, len);
    KEXPECT(memcmp(kaddr, msg, len) == 0);
    char back[sizeof msg] = {};
    copy_from_user_page(c.vma, c.pg, c.uaddr, back, kaddr, len);
    KEXPECT(memcmp(back, msg, len) == 0);
    KEXPECT_EQ((c.pg->flags >> PG_dcache_dirty) & 1, c.marked ? 1u : 0u);
    KEXPECT_EQ(flushed.calls, c.flushes);
    if (c.flushes) {
      KEXPECT(flushed.vma == c.vma);
      KEXPECT_EQ(flushed.addr, c.uaddr);
      KEXPECT_EQ(flushed.pfn, page_to_pfn(c.pg));
    }
    KEXPECT_EQ(preempt_count(), pcount);
  }
  flush_cache_page = saved;
}

KTEST(kmap_coherent, copy_on_write_copy_through_either_address) {
  two_pages p;
  page* copy = alloc_page(GFP_KERNEL);
  KASSERT(copy);
  vm_area_struct vma{};
  u32 w = read_c0<CP0_WIRED>();
  u32 pcount = preempt_count();
  for (u32 i = 0; i < PAGE_SIZE; i += 4) {
    u32 v = i * 2654435761u;
    memcpy(static_cast<u8*>(page_address(p.user)) + i, &v, 4);
    memcpy(static_cast<u8*>(page_address(p.other)) + i, &(v = ~v), 4);
  }
  page* sources[] = {p.user, p.other};
  for (page* from : sources) {
    memset(page_address(copy), 0, PAGE_SIZE);
    copy_user_highpage(copy, from, 0x00406000, &vma);
    KEXPECT(memcmp(page_address(copy), page_address(from), PAGE_SIZE) == 0);
    KEXPECT_EQ(read_c0<CP0_WIRED>(), w);
    KEXPECT_EQ(preempt_count(), pcount);
  }
  __free_page(copy);
}

}  // namespace
}  // namespace zelvo
