// Access advice and residency reports over a test address space.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_mmap.h"
#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

using ktest::mm_fixture;

constexpr u32 RW = PROT_READ | PROT_WRITE;
constexpr u32 FIXED = MAP_PRIVATE | MAP_FIXED;

u32* word_at(mm_struct* mm, u32 addr) {
  pte_t* p = pte_offset(mm->pgd, addr);
  if (!p || !pte_is_present(*p)) return nullptr;
  return reinterpret_cast<u32*>(static_cast<u8*>(page_address(pfn_to_page(pte_frame(*p)))) + (addr & ~PAGE_MASK));
}

KTEST(madvise, flag_advice_splits_and_merges_areas) {
  mm_fixture f;
  f.map(0x100000, 0x3000, RW, FIXED);
  struct {
    u32 advice, set, clear;
  } const cases[] = {
      {2, VM_SEQ_READ, VM_RAND_READ},   // sequential
      {1, VM_RAND_READ, VM_SEQ_READ},   // random
      {0, 0, VM_SEQ_READ | VM_RAND_READ},  // normal
      {10, VM_DONTCOPY, 0},             // don't fork
      {11, 0, VM_DONTCOPY},             // do fork
      {16, VM_DONTDUMP, 0},             // don't dump
      {17, 0, VM_DONTDUMP},             // do dump
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(sys_madvise(0x101000, 0x1000, c.advice), 0);
    vm_area_struct* mid = find_vma(f.mm, 0x101000);
    KEXPECT_EQ(mid->vm_flags & (c.set | c.clear), c.set);
    bool plain = !(mid->vm_flags & (VM_SEQ_READ | VM_RAND_READ | VM_DONTCOPY | VM_DONTDUMP));
    // Split off while it differs from its neighbours, merged back after.
    KEXPECT_EQ(f.mm->map_count, plain ? 1 : 3);
    KEXPECT_EQ(mid->vm_start, plain ? 0x100000u : 0x101000u);
  }
}

KTEST(madvise, refusals) {
  mm_fixture f;
  f.map(0x200000, 0x1000, RW, FIXED);
  f.map(0x202000, 0x1000, RW, FIXED | MAP_LOCKED);
  f.map(0x204000, 0x1000, RW, FIXED);
  find_vma(f.mm, 0x204000)->vm_flags |= VM_IO;
  struct {
    u32 start, len, advice;
    int result;
  } const cases[] = {
      {0x200000, 0x1000, 12, -EINVAL},         // merging
      {0x200000, 0x1000, 14, -EINVAL},         // huge pages
      {0x200000, 0x1000, 5, -EINVAL},          // unknown
      {0x200010, 0x1000, 0, -EINVAL},          // unaligned
      {0x200000, 0xfffff001, 0, -EINVAL},      // rounds to nothing
      {0x7ffff000, 0x80002000, 0, -EINVAL},    // wraps
      {0x200000, 0, 0, 0},                     // empty
      {0x202000, 0x1000, 4, -EINVAL},          // dontneed on a locked area
      {0x204000, 0x1000, 17, -EINVAL},         // dodump on an I/O area
      {0x204000, 0x1000, 11, -EINVAL},         // dofork on an I/O area
      {0x200000, 0x1000, 9, -EINVAL},          // remove without a file
      {0x206000, 0x1000, 0, -ENOMEM},          // nothing mapped
      {0x201000, 0x1000, 0, -ENOMEM},          // a gap reaching the end
  };
  for (const auto& c : cases) KEXPECT_EQ(sys_madvise(c.start, c.len, c.advice), c.result);
}

KTEST(madvise, gaps_are_skipped_and_reported_after_the_mapped_parts) {
  mm_fixture f;
  f.map(0x300000, 0x1000, RW, FIXED);
  f.map(0x302000, 0x1000, RW, FIXED);
  KEXPECT_EQ(sys_madvise(0x300000, 0x3000, 10), -ENOMEM);
  KEXPECT(find_vma(f.mm, 0x300000)->vm_flags & VM_DONTCOPY);
  KEXPECT(find_vma(f.mm, 0x302000)->vm_flags & VM_DONTCOPY);
  KEXPECT_EQ(sys_madvise(0x300000, 0x3000, 3), -ENOMEM);  // willneed too
}

KTEST(madvise, dontneed_drops_private_pages_which_come_back_zeroed) {
  mm_fixture f;
  f.map(0x400000, 0x2000, RW, FIXED);
  mm_populate(0x400000, 0x2000);
  *word_at(f.mm, 0x400000) = 0x1234;
  *word_at(f.mm, 0x401000) = 0x5678;
  KEXPECT_EQ(sys_madvise(0x400000, 0x1000, 4), 0);
  KEXPECT(word_at(f.mm, 0x400000) == nullptr);
  KEXPECT_EQ(*word_at(f.mm, 0x401000), 0x5678u);  // outside the range
  mm_populate(0x400000, 0x1000);
  KEXPECT_EQ(*word_at(f.mm, 0x400000), 0u);
}

// The vector is a kernel buffer, reached as user memory under the kernel's
// address limit.
struct kernel_vector {
  u32 saved_limit = get_fs();
  u8* bytes = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
  kernel_vector() {
    set_fs(KERNEL_DS);
    memset(bytes, 0xee, 64);
  }
  ~kernel_vector() {
    set_fs(saved_limit);
    kfree(bytes);
  }
  u32 addr() const { return to_kaddr(bytes); }
};

KTEST(mincore, touched_pages_are_resident) {
  mm_fixture f;
  kernel_vector v;
  f.map(0x500000, 0x3000, RW, FIXED);
  mm_populate(0x501000, 0x1000);
  KEXPECT_EQ(sys_mincore(0x500000, 0x2001, v.addr()), 0);  // a partial page counts
  KEXPECT_EQ(v.bytes[0], 0);
  KEXPECT_EQ(v.bytes[1], 1);
  KEXPECT_EQ(v.bytes[2], 0);
  KEXPECT_EQ(v.bytes[3], 0xee);
}

KTEST(mincore, errors_and_gaps) {
  mm_fixture f;
  kernel_vector v;
  f.map(0x600000, 0x2000, RW, FIXED);
  mm_populate(0x600000, 0x2000);
  KEXPECT_EQ(sys_mincore(0x600010, 0x1000, v.addr()), -EINVAL);
  KEXPECT_EQ(sys_mincore(0x600000, 0xfffff000, v.addr()), -ENOMEM);  // wraps
  // A gap: the bytes before it are copied, then -ENOMEM.
  KEXPECT_EQ(sys_mincore(0x600000, 0x4000, v.addr()), -ENOMEM);
  KEXPECT_EQ(v.bytes[0], 1);
  KEXPECT_EQ(v.bytes[1], 1);
  KEXPECT_EQ(v.bytes[2], 0xee);
  // Under the user limit a kernel vector is refused, and so is a range
  // beyond user space.
  set_fs(USER_DS);
  KEXPECT_EQ(sys_mincore(0x600000, 0x1000, v.addr()), -EFAULT);
  KEXPECT_EQ(sys_mincore(0x7ffff000, 0x2000, 0x1000), -ENOMEM);
}

// Over a shared file mapping, from a program: cached file pages count as
// resident before the mapping touches them; the advice reaches the file.
KTEST(mincore, file_pages_in_the_cache_are_resident) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "mm_file_advice");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
