// The page-frame files: alignment rules, the end of memory, and the words
// of free pages and of frames without a page record.
#include <zelvo/bootmem.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>

#include "ktest_pid.h"

namespace zelvo {
namespace {

constexpr u64 KPF_BUDDY = 1ull << 10;
constexpr u64 KPF_NOPAGE = 1ull << 20;

struct frame_files {
  ktest::proc_root_env env;
  file* count;
  file* flags;
  u64* words = reinterpret_cast<u64*>(env.args.buffer(64));
  u32 saved_max_pfn = max_pfn;
  frame_files() {
    // The tests' memory ends where start-up's set-up would have put it.
    if (!max_pfn) max_pfn = max_low_pfn;
    if (!ktest::proc_root_env::find_child_node("kpageflags")) proc_page_init();
    count = ktest::open_path("/kpagecount");
    flags = ktest::open_path("/kpageflags");
  }
  ~frame_files() {
    max_pfn = saved_max_pfn;
    fput(count);
    fput(flags);
  }
  ssize_t read(file* f, u64 pos, size_t n) {
    f->f_pos = static_cast<s64>(pos);
    return vfs_read(f, env.args.addr(words), n, &f->f_pos);
  }
};

KTEST(proc_page, reads_are_word_aligned_and_end_with_memory) {
  frame_files ff;
  file* files[] = {ff.count, ff.flags};
  for (file* f : files) {
    KEXPECT_EQ(ff.read(f, 4, 8), -EINVAL);
    KEXPECT_EQ(ff.read(f, 8, 12), -EINVAL);
    KEXPECT_EQ(ff.read(f, 8ull * max_pfn, 8), 0);
    // A read running past the end stops at the last frame.
    KEXPECT_EQ(ff.read(f, 8ull * (max_pfn - 1), 16), 8);
    KEXPECT_EQ(f->f_pos, static_cast<s64>(8ull * max_pfn));
  }
}

KTEST(proc_page, free_pages_and_frames_without_a_record) {
  frame_files ff;
  // A block freed to the buddy allocator whose head stays free.
  page* pg = alloc_pages(GFP_KERNEL, 3);
  KASSERT(pg != nullptr);
  __free_pages(pg, 3);
  u32 free_pfn = 0;
  for (u32 pfn = 0; pfn < max_pfn && !free_pfn; ++pfn)
    if (pfn_valid(pfn) && PageBuddy(pfn_to_page(pfn))) free_pfn = pfn;
  KASSERT(free_pfn != 0);
  KEXPECT_EQ(ff.read(ff.flags, 8ull * free_pfn, 8), 8);
  KEXPECT_EQ(ff.words[0] & KPF_BUDDY, KPF_BUDDY);
  KEXPECT_EQ(ff.read(ff.count, 8ull * free_pfn, 8), 8);
  KEXPECT_EQ(static_cast<s64>(ff.words[0]), -127);

  u32 hole = 0;
  for (u32 pfn = 0; pfn < max_pfn && !hole; ++pfn)
    if (!pfn_valid(pfn)) hole = pfn;
  if (hole) {
    KEXPECT_EQ(ff.read(ff.flags, 8ull * hole, 8), 8);
    KEXPECT_EQ(ff.words[0], KPF_NOPAGE);
    KEXPECT_EQ(ff.read(ff.count, 8ull * hole, 8), 8);
    KEXPECT_EQ(ff.words[0], 0ull);
  }
  KEXPECT_EQ(stable_page_flags(nullptr), KPF_NOPAGE);
}

}  // namespace
}  // namespace zelvo
