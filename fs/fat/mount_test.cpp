// FAT volumes that mkfs.fat made and mtools filled, mounted as vfat by a
// MIPS program and walked: every variant shows the tree it was made from
// (long names, 8.3 names, names in and beyond the code page, times, sizes,
// contents).
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "ktest_fat.h"

namespace zelvo {
namespace {

using ktest::fat_disk;
using ktest::fat_program;

// The first line where two listings differ, for the failure report.
void expect_same_listing(const char* got, const char* want, const char* variant) {
  if (!strcmp(got, want)) return;
  const char* g = got;
  const char* w = want;
  while (*g && *g == *w) {
    ++g;
    ++w;
  }
  while (g > got && g[-1] != '\n') --g;
  while (w > want && w[-1] != '\n') --w;
  char line[320];
  snprintf(line, sizeof line, "%s: got \"%.120s\" want \"%.120s\"", variant, g, w);
  KEXPECT_STREQ(line, "");
}

// The tree listing the images were made from.
struct expected_tree {
  char* text = nullptr;
  expected_tree() {
    const u8* bytes;
    u32 size;
    if (!ktest::find_fat_image("tree.expect", &bytes, &size)) return;
    text = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
    if (!text) return;
    memcpy(text, bytes, size);
    text[size] = 0;
  }
  ~expected_tree() { kfree(text); }
};

KTEST(fat_mount, every_variant_shows_the_tree_mtools_wrote) {
  static const char* const images[] = {"fat12_s4", "fat12_1fat", "fat16_s1", "fat16_s8", "fat32_s1", "fat32_4k"};
  expected_tree tree;
  KASSERT(tree.text != nullptr);
  for (const char* name : images) {
    char image[32];
    snprintf(image, sizeof image, "%s.zsp", name);
    fat_disk d(image);
    KASSERT(d.ok());
    d.add();
    u64 mark = ktest::log_mark();
    fat_program run("fat_walk", "240", "vfat", "utf8,tz=UTC");
    KEXPECT_EQ(run.status, 0);
    expect_same_listing(run.output, tree.text, name);
    KEXPECT(strstr(ktest::log_since(mark), "FAT-fs (") == nullptr);
  }
}

}  // namespace
}  // namespace zelvo
