// /proc/kpagecount and /proc/kpageflags: one 64-bit word per page frame of
// memory with its mapping count or its flags, for memory-analysis tools.
#include <asm/uaccess.h>
#include <zelvo/bootmem.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mmzone.h>
#include <zelvo/proc_fs.h>
#include <zelvo/read_write.h>
#include <zelvo/rmap.h>

#include "base.h"

namespace zelvo {

namespace {

constexpr u32 KPMSIZE = 8;

enum kpage_flag : u32 {
  KPF_LOCKED = 0,
  KPF_ERROR = 1,
  KPF_REFERENCED = 2,
  KPF_UPTODATE = 3,
  KPF_DIRTY = 4,
  KPF_LRU = 5,
  KPF_ACTIVE = 6,
  KPF_SLAB = 7,
  KPF_WRITEBACK = 8,
  KPF_RECLAIM = 9,
  KPF_BUDDY = 10,
  KPF_MMAP = 11,
  KPF_ANON = 12,
  KPF_SWAPCACHE = 13,
  KPF_SWAPBACKED = 14,
  KPF_COMPOUND_HEAD = 15,
  KPF_COMPOUND_TAIL = 16,
  KPF_UNEVICTABLE = 18,
  KPF_NOPAGE = 20,
  KPF_RESERVED = 32,
  KPF_MLOCKED = 33,
  KPF_MAPPEDTODISK = 34,
  KPF_PRIVATE = 35,
  KPF_PRIVATE_2 = 36,
  KPF_OWNER_PRIVATE = 37,
  KPF_ARCH = 38,
};

// Where each page-flag bit shows in the word.
struct flag_copy {
  u32 page_bit;
  u32 kpf_bit;
};
constexpr flag_copy copied_flags[] = {
    {PG_locked, KPF_LOCKED},         {PG_error, KPF_ERROR},
    {PG_referenced, KPF_REFERENCED}, {PG_uptodate, KPF_UPTODATE},
    {PG_dirty, KPF_DIRTY},           {PG_lru, KPF_LRU},
    {PG_active, KPF_ACTIVE},         {PG_slab, KPF_SLAB},
    {PG_writeback, KPF_WRITEBACK},   {PG_reclaim, KPF_RECLAIM},
    {PG_swapcache, KPF_SWAPCACHE},   {PG_swapbacked, KPF_SWAPBACKED},
    {PG_unevictable, KPF_UNEVICTABLE}, {PG_reserved, KPF_RESERVED},
    {PG_mlocked, KPF_MLOCKED},       {PG_mappedtodisk, KPF_MAPPEDTODISK},
    {PG_private, KPF_PRIVATE},       {PG_private_2, KPF_PRIVATE_2},
    {PG_owner_priv_1, KPF_OWNER_PRIVATE}, {PG_arch_1, KPF_ARCH},
};

page* frame_page(u32 pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

u64 kpagecount_word(u32 pfn) {
  page* pg = frame_page(pfn);
  if (!pg || PageSlab(pg)) return 0;
  return static_cast<u64>(static_cast<s64>(page_mapcount(pg)));
}

// Reads the words of the frames from the file position: the bytes stored,
// -EINVAL for a position or count that is not a multiple of 8, -EFAULT
// when nothing could be stored.
ssize_t read_frames(u32 buf, size_t count, s64* ppos, u64 (*word)(u32 pfn)) {
  u32 start = static_cast<u32>(*ppos);
  u64 end = static_cast<u64>(max_pfn) * KPMSIZE;
  if (start >= end) return 0;
  if (count > end - start) count = static_cast<size_t>(end - start);
  if ((start & (KPMSIZE - 1)) || (count & (KPMSIZE - 1))) return -EINVAL;
  ssize_t ret = 0;
  for (u32 pfn = start / KPMSIZE; count > 0; ++pfn, count -= KPMSIZE) {
    u64 w = word(pfn);
    if (copy_to_user(buf, &w, KPMSIZE)) {
      ret = -EFAULT;
      break;
    }
    buf += KPMSIZE;
    *ppos += KPMSIZE;
  }
  return ret ? ret : static_cast<ssize_t>(static_cast<u32>(*ppos) - start);
}

ssize_t kpagecount_read(file*, u32 buf, size_t count, s64* ppos) {
  return read_frames(buf, count, ppos, kpagecount_word);
}

u64 kpageflags_word(u32 pfn) { return stable_page_flags(frame_page(pfn)); }

ssize_t kpageflags_read(file*, u32 buf, size_t count, s64* ppos) {
  return read_frames(buf, count, ppos, kpageflags_word);
}

const file_operations proc_kpagecount_operations = {.llseek = mem_lseek, .read = kpagecount_read};
const file_operations proc_kpageflags_operations = {.llseek = mem_lseek, .read = kpageflags_read};

}  // namespace

u64 stable_page_flags(page* pg) {
  if (!pg) return 1ull << KPF_NOPAGE;
  u64 u = 0;
  if (!PageSlab(pg) && pg->_mapcount >= 0) u |= 1ull << KPF_MMAP;
  if (PageAnon(pg)) u |= 1ull << KPF_ANON;
  if (PageCompound(pg)) u |= 1ull << (PageTail(pg) ? KPF_COMPOUND_TAIL : KPF_COMPOUND_HEAD);
  if (PageBuddy(pg)) u |= 1ull << KPF_BUDDY;
  for (const flag_copy& c : copied_flags)
    if (test_page_flag(pg, c.page_bit)) u |= 1ull << c.kpf_bit;
  return u;
}

int proc_page_init() {
  proc_create("kpagecount", 0400, nullptr, &proc_kpagecount_operations);
  proc_create("kpageflags", 0400, nullptr, &proc_kpageflags_operations);
  return 0;
}
device_initcall(proc_page_init);

}  // namespace zelvo
