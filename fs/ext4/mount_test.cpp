// ext2, ext3 and ext4 volumes that mke2fs made from one tree, mounted
// read-only by a MIPS program through /dev/loop0 and walked: every variant
// shows the tree it was made from (names, types, modes, links, owners,
// times, sizes, contents, symbolic links). Then damaged superblocks and
// unknown features, refused with their messages.
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/rcupdate.h>
#include <zelvo/vmstat.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;
using ktest::ext4_walk_run;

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

KTEST(ext4_mount, every_variant_shows_the_tree_it_was_made_from) {
  static const struct {
    const char* image;
    const char* type;
  } cases[] = {
      {"ext2_1k.img", "ext2"},        {"ext2_1k.img", "ext4"},       {"ext3_1k.img", "ext3"},
      {"ext3_1k.img", "ext4"},        {"ext4_4k.img", "ext4"},       {"ext4_1k.img", "ext4"},
      {"ext4_2k_meta.img", "ext4"},   {"ext4_uninit.img", "ext4"},   {"ext4_bigalloc.img", "ext4"},
  };
  ext4_image tree("tree.expect");
  KASSERT(tree.bytes != nullptr);
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ext4_walk_run run(img, c.type);
    KEXPECT_EQ(run.status, 0);
    expect_same_listing(run.output, tree.text(), c.image);
  }
}

KTEST(ext4_mount, types_narrow_the_accepted_features) {
  static const struct {
    const char* image;
    const char* type;
    const char* message;
  } cases[] = {
      {"ext4_4k.img", "ext2", "EXT4-fs (e4d): couldn't mount as ext2 due to feature incompatibilities\n"},
      {"ext4_1k.img", "ext3", "EXT4-fs (e4d): couldn't mount as ext3 due to feature incompatibilities\n"},
      {"ext2_1k.img", "ext3", "EXT4-fs (e4d): couldn't mount as ext3 due to feature incompatibilities\n"},
  };
  for (const auto& c : cases) {
    ext4_image img(c.image);
    u64 mark = ktest::log_mark();
    ext4_walk_run run(img, c.type);
    KEXPECT_EQ(run.status, 2 << 8);
    KEXPECT_STREQ(run.output, "mount: -22\n");
    KEXPECT(strstr(ktest::log_since(mark), c.message) != nullptr);
  }
}

KTEST(ext4_mount, damaged_superblocks_and_unknown_features_are_refused) {
  struct damage {
    const char* what;
    void (*apply)(ext4_image* img);
    bool silent_magic;  // no message but the refusal
    const char* message;
  };
  static const damage cases[] = {
      {"magic", [](ext4_image* i) { i->bytes[1024 + s_magic] ^= 1; }, false,
       "EXT4-fs (e4d): VFS: Can't find ext4 filesystem\n"},
      {"checksum", [](ext4_image* i) { i->bytes[1024 + s_volume_uuid + 40] ^= 1; }, false,
       "EXT4-fs (e4d): VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?\n"},
      {"incompat",
       [](ext4_image* i) {
         i->put_le32(1024 + s_incompat_features, i->le32(1024 + s_incompat_features) | 0x40000);
         i->fix_super_csum();
       },
       false, "EXT4-fs (e4d): Couldn't mount because of unsupported optional features (40000)\n"},
      {"algorithm",
       [](ext4_image* i) {
         i->bytes[1024 + s_checksum_algorithm] = 2;
         i->fix_super_csum();
       },
       false, "EXT4-fs (e4d): VFS: Found ext4 filesystem with unknown checksum algorithm.\n"},
      {"inode size",
       [](ext4_image* i) {
         ext4_put_le16(i->bytes + 1024 + s_inode_size, 200);
         i->fix_super_csum();
       },
       false, "EXT4-fs (e4d): unsupported inode size: 200\n"},
      {"block count",
       [](ext4_image* i) {
         i->put_le32(1024 + s_block_count_lo, 1u << 20);
         i->fix_super_csum();
       },
       false, "EXT4-fs (e4d): bad geometry: block count 1048576 exceeds size of device (768 blocks)\n"},
      {"inode table",
       [](ext4_image* i) {
         // Group 0's descriptor starts the block after the superblock.
         i->put_le32(4096 + bg_inode_table_lo, 0x7FFFFFFF);
       },
       false,
       "EXT4-fs (e4d): ext4_check_descriptors: Inode table for group 0 not in group (block 2147483647)!\n"},
  };
  for (const damage& d : cases) {
    ext4_image img("ext4_4k.img");
    d.apply(&img);
    u64 mark = ktest::log_mark();
    ext4_walk_run run(img, "ext4");
    KEXPECT_EQ(run.status, 2 << 8);
    const char* log = ktest::log_since(mark);
    if (!strstr(log, d.message)) KEXPECT_STREQ(d.what, log);
  }
}

// Unknown read-only-compatible features leave a read-only mount alone.
KTEST(ext4_mount, unknown_ro_compat_features_allow_read_only_mounts) {
  ext4_image img("ext4_4k.img");
  img.put_le32(1024 + s_ro_compat_features, img.le32(1024 + s_ro_compat_features) | 0x8000);
  img.fix_super_csum();
  ext4_image tree("tree.expect");
  ext4_walk_run run(img, "ext4");
  KEXPECT_EQ(run.status, 0);
  expect_same_listing(run.output, tree.text(), "ro_compat 0x8000");
}

// Pages free, in slabs or on the CPUs' lists: what a mount that is gone
// again must give back (slab objects come and go with unrelated caches).
// The counts are read with each CPU's pending differences: the global
// figures lag by up to a threshold per CPU once the thresholds are set, so
// they would show pages as lost that are free.
long pages_not_held() {
  rcu_barrier();
  drain_local_pages(nullptr);
  long n = 0;
  for_each_populated_zone(z) {
    n += static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES) +
                           zone_page_state_snapshot(z, NR_SLAB_RECLAIMABLE) +
                           zone_page_state_snapshot(z, NR_SLAB_UNRECLAIMABLE));
    for (int cpu = 0; cpu < NR_CPUS; ++cpu)
      if (cpu_online(cpu)) n += z->pageset[cpu].count;
  }
  return n;
}

// Mounting and unmounting the same disk again and again holds no pages:
// the superblock, descriptor, journal and inode-table buffers all go back.
KTEST(ext4_mount, unmounted_volumes_give_back_every_page) {
  static const struct {
    const char* image;
    int flags;
  } cases[] = {
      {"ext4_4k.img", MS_RDONLY}, {"ext3_1k.img", MS_RDONLY}, {"ext4_1k.img", MS_RDONLY},
      {"ext2_1k.img", 0},         {"ext4_4k.img", 0},         {"ext3_1k.img", 0},
  };
  constexpr int rounds = 6;
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", c.flags);
    KASSERT(m.mounted());
    // One more round first: the first mounts of a run set up caches that
    // stay.
    m.mount_again(c.flags);
    m.unmount();
    long before = pages_not_held();
    for (int i = 0; i < rounds; ++i) {
      m.mount_again(c.flags);
      KASSERT(m.mounted());
      m.unmount();
    }
    long lost = before - pages_not_held();
    if (lost > 0) {
      char what[96];
      snprintf(what, sizeof what, "%s (flags %d): %ld pages lost in %d mounts", c.image, c.flags, lost, rounds);
      KEXPECT_STREQ(what, "");
    }
  }
}

}  // namespace
}  // namespace zelvo
