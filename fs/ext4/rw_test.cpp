// Read-write mounts of volumes without a journal: a MIPS program's
// workload (create, write, append, overwrite, truncate, link, symlink,
// rename, unlink, rmdir, fsync) on ext2 and ext4 variants, checked by the
// program after a fresh mount. The volumes are saved for e2fsck (the CTest
// check "ext4-fsck") when ZELVO_KTEST_OUT names a directory.
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/splice.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/fcntl.h>
#include <zelvo/binfmts.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::ext4_image;

using ktest::loaded_disk;

using rw_run = ktest::ext4_rw_run;

KTEST(ext4_rw, workloads_on_volumes_without_a_journal) {
  static const struct {
    const char* image;
    const char* type;
  } cases[] = {{"ext2_1k.img", "ext2"}, {"ext4_4k.img", "ext4"}, {"ext4_2k_meta.img", "ext4"},
               {"ext4_1k_nj.img", "ext4"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    {
      rw_run w(disk, c.type, "write");
      KEXPECT_EQ(w.status, 0);
    }
    {
      rw_run v(disk, c.type, "verify");
      KEXPECT_EQ(v.status, 0);
    }
    char saved[64];
    strlcpy(saved, c.image, sizeof saved);
    saved[strlen(saved) - 4] = 0;  // without ".img"
    strlcat(saved, "-rw.img", sizeof saved);
    zs_ktest_save_file(saved, disk.rd.data, img.size);
  }
}

// The same workload through the journal, in the three data modes, and on
// a volume of 4-block clusters; the saved volumes are checked by e2fsck.
KTEST(ext4_rw, workloads_on_journalled_volumes) {
  static const struct {
    const char* image;
    const char* type;
    const char* options;
    const char* saved;
  } cases[] = {{"ext3_1k.img", "ext3", "", "ext3_1k-rw.img"},
               {"ext3_1k.img", "ext4", "data=writeback", "ext3_1k-as-ext4-rw.img"},
               {"ext4_1k.img", "ext4", "data=ordered,block_validity", "ext4_1k-rw.img"},
               {"ext4_1k.img", "ext4", "data=writeback", "ext4_1k-writeback-rw.img"},
               {"ext4_1k.img", "ext4", "data=journal", "ext4_1k-journal-rw.img"},
               {"ext3_1k.img", "ext3", "data=journal", "ext3_1k-journal-rw.img"},
               {"ext4_bigalloc.img", "ext4", "", "ext4_bigalloc-rw.img"},
               {"ext4_bigalloc.img", "ext4", "nodelalloc", "ext4_bigalloc-nodelalloc-rw.img"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    u64 mark = ktest::log_mark();
    {
      rw_run w(disk, c.type, "write", c.options);
      KEXPECT_EQ(w.status, 0);
    }
    KEXPECT(strstr(ktest::log_since(mark), "data mode") != nullptr);
    KEXPECT(strstr(ktest::log_since(mark), "JBD2") == nullptr);
    {
      rw_run v(disk, c.type, "verify", c.options);
      KEXPECT_EQ(v.status, 0);
    }
    // A clean unmount leaves the log empty and the volume marked clean.
    KEXPECT_EQ(ext4_le32(disk.durable + 1024 + s_incompat_features) & incompat_recover, 0u);
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// Files on volumes of 16-block clusters (with and without a journal and
// delayed allocation) and of 4-block ones (1 KiB and 4 KiB blocks): blocks of one cluster share
// it, truncations keep a cluster while the file holds a block of it, and
// deleting the files gives every cluster back (the program checks the
// file's blocks and the free blocks statfs reports); e2fsck checks the
// saved volumes.
KTEST(ext4_rw, files_hold_whole_clusters) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_bigalloc16.img", "", "ext4_bigalloc16-cluster-rw.img"},
               {"ext4_bigalloc16.img", "nodelalloc", "ext4_bigalloc16-cluster-nodelalloc-rw.img"},
               {"ext4_bigalloc16_nj.img", "", "ext4_bigalloc16_nj-cluster-rw.img"},
               {"ext4_bigalloc.img", "data=journal", "ext4_bigalloc-cluster-journal-rw.img"},
               {"ext4_bigalloc_4k.img", "", "ext4_bigalloc_4k-cluster-rw.img"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    static const char* const modes[] = {"write", "verify"};
    for (const char* mode : modes) {
      ktest::exec_env env;
      ktest::programs_namespace ns(env);
      u64 mark = ktest::log_mark();
      ktest::program_run run(env, "ext4_cluster", "240", mode, c.options);
      const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
      if (errors) KEXPECT_STREQ(errors, "");
      // Reservations settle cluster by cluster, never more than were made.
      const char* unreserved = strstr(ktest::log_since(mark), "reserved data blocks");
      if (unreserved) KEXPECT_STREQ(unreserved, "");
      KEXPECT(run.ended);
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), "");
    }
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// Power cuts at seeded writes of the workload, with file data ordered or
// journalled, on a volume of 4-block clusters, and with checksummed
// transactions (per block, or over the commit block): the next mount replays
// the journal and releases orphans. The cut volumes (for e2fsck's own
// replay, compared by the CTest check) and ours are saved.
KTEST(ext4_rw, power_cuts_replay_to_a_clean_volume) {
  static const struct {
    const char* image;
    const char* options;
    const char* saved;
  } modes[] = {{"ext4_1k.img", "", "ext4_1k-cut"},
               {"ext4_1k.img", "data=journal", "ext4_1k-jcut"},
               {"ext4_bigalloc.img", "", "ext4_bigalloc-cut"},
               {"ext4_1k.img", "journal_async_commit", "ext4_1k-acut"},
               {"ext3_1k.img", "journal_checksum", "ext3_1k-ccut"}};
  for (const auto& mode : modes) {
    ext4_image img(mode.image);
    KASSERT(img.bytes != nullptr);
    auto* cut = blk_test::disk_zalloc(img.size);
    u32 total;
    {
      loaded_disk disk(img.bytes, img.size);
      rw_run w(disk, "ext4", "write", mode.options);
      total = disk.writes;
    }
    for (u32 s = 1; s <= 6; ++s) {
      {
        loaded_disk disk(img.bytes, img.size);
        disk.seed = s * 2654435761u;
        disk.cut_at = 1 + (s * 7919u + s * s * 104729u) % total;
        rw_run w(disk, "ext4", "write", mode.options);
        KEXPECT_EQ(w.status, 0);
        disk.crash();
        memcpy(cut, disk.rd.data, img.size);
      }
      char name[64];
      snprintf(name, sizeof name, "%s%u.cut", mode.saved, s);
      zs_ktest_save_file(name, cut, img.size);
      loaded_disk disk(cut, img.size);
      {
        rw_run m(disk, "ext4", "mount");
        KEXPECT_EQ(m.status, 0);
      }
      KEXPECT_EQ(ext4_le32(disk.durable + 1024 + s_incompat_features) & incompat_recover, 0u);
      KEXPECT_EQ(ext4_le32(disk.durable + 1024 + s_orphan_head), 0u);
      snprintf(name, sizeof name, "%s%u-rw.img", mode.saved, s);
      zs_ktest_save_file(name, disk.durable, img.size);
    }
    blk_test::disk_free(cut, img.size);
  }
}

// Many names in one directory: the one-block directory turns indexed,
// leaves split by hash, the index gains its second level and its nodes
// split; every name is found and listed once, after a fresh mount too,
// and all are removed again. The volumes, full and emptied, are saved for
// e2fsck, which checks the index.
KTEST(ext4_rw, many_names_grow_a_hashed_index) {
  static const struct {
    const char* image;
    const char* type;
    const char* count;
    const char* saved;
  } cases[] = {{"ext2_1k.img", "ext2", "20000", "ext2_1k-names"},
               {"ext4_1k_nj.img", "ext4", "20000", "ext4_1k_nj-names"},
               {"ext4_1k.img", "ext4", "6000", "ext4_1k-names"},
               {"ext4_4k.img", "ext4", "8000", "ext4_4k-names"}};
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    loaded_disk disk(img.bytes, img.size);
    char saved[64];
    static const char* const modes[] = {"fill", "empty"};
    for (const char* mode : modes) {
      ktest::exec_env env;
      ktest::programs_namespace ns(env);
      u64 mark = ktest::log_mark();
      ktest::program_run run(env, "ext4_names", "240", c.type, c.count, mode);
      const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
      if (errors) KEXPECT_STREQ(errors, "");
      KEXPECT(run.ended);
      KEXPECT_EQ(run.status, 0);
      if (run.status) KEXPECT_STREQ(run.output(), "");
      snprintf(saved, sizeof saved, "%s-%s-rw.img", c.saved, mode);
      zs_ktest_save_file(saved, disk.rd.data, img.size);
    }
  }
}

// Writes into blocks allocated but unwritten (reading as zeros): each
// written block splits its extent and takes no new block, the rest of the
// file and of each written block still reads as zeros although the disk
// held other bytes there, after a fresh mount too; e2fsck checks the tree.
KTEST(ext4_rw, writes_into_unwritten_extents) {
  ext4_image img("ext4_xattr.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  constexpr u32 bs = 1024, blocks = 40;
  static const struct {
    u32 at;
    u32 len;
    u8 fill;
  } writes[] = {{5 * bs + 10, 5, 0x11}, {20 * bs, 2 * bs, 0x5C}, {39 * bs + 1000, 10, 0x22}, {0, 1, 0x33}};
  u8* want = static_cast<u8*>(kzalloc(blocks * bs, GFP_KERNEL));
  u8* got = static_cast<u8*>(kzalloc(blocks * bs, GFP_KERNEL));
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    path p;
    KASSERT(kern_path("/pre", 0, &p) == 0);
    inode* i = p.dentry->d_inode;
    // Old bytes in the allocated blocks, which must never show.
    u64 start = EXT4_I(i)->i_block_map[5] | static_cast<u64>(EXT4_I(i)->i_block_map[4] >> 16) << 32;
    for (u32 b = 0; b < blocks; ++b) {
      buffer_head* bh = sb_getblk(i->i_sb, start + b);
      lock_buffer(bh);
      memset(bh->b_data, 0xAB, bs);
      set_buffer_uptodate(bh);
      unlock_buffer(bh);
      mark_buffer_dirty(bh);
      sync_dirty_buffer(bh);
      brelse(bh);
    }
    u64 blocks_before = i->i_blocks;
    path_put(&p);
    file* f = filp_open("/pre", O_RDWR, 0);
    KASSERT(!IS_ERR(f));
    for (const auto& w : writes) {
      memset(want + w.at, w.fill, w.len);
      KEXPECT_EQ(kernel_write(f, reinterpret_cast<const char*>(want + w.at), w.len, w.at), static_cast<ssize_t>(w.len));
    }
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    // No data block was taken; the tree may have grown a leaf block.
    KEXPECT(file_inode(f)->i_blocks - blocks_before <= bs / 512);
    filp_close(f, nullptr);
  }
  for (int round = 0; round < 2; ++round) {
    if (round) m.mount_again(0);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/pre", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    // The file ends where the last write ended.
    constexpr u32 size = 39 * bs + 1010;
    KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), blocks * bs), static_cast<int>(size));
    u32 first_bad = 0;
    while (first_bad < size && got[first_bad] == want[first_bad]) ++first_bad;
    KEXPECT_EQ(first_bad, size);
    filp_close(f, nullptr);
  }
  m.unmount();
  zs_ktest_save_file("ext4_xattr-unwritten-rw.img", m.disk.durable, img.size);
  kfree(want);
  kfree(got);
}

// New files on a volume whose groups hold 40 inodes each and whose later
// groups mke2fs left uninitialised: once the first group is full, inodes
// come from the others (their bitmaps are set up on first use), every file
// is found after a fresh mount, and e2fsck finds the volume clean.
KTEST(ext4_rw, inodes_from_uninitialised_groups) {
  ext4_image img("ext4_groups.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  constexpr u32 files = 100;
  char name[32];
  {
    ktest::own_files own;
    ktest::rooted_at root(m.mnt);
    for (u32 i = 0; i < files; ++i) {
      snprintf(name, sizeof name, "/f%u", i);
      file* f = filp_open(name, O_CREAT | O_WRONLY, 0644);
      KEXPECT(!IS_ERR(f));
      if (IS_ERR(f)) break;
      filp_close(f, nullptr);
    }
  }
  m.mount_again(0);
  KASSERT(m.mounted());
  {
    ktest::own_files own;
    ktest::rooted_at root(m.mnt);
    u32 found = 0;
    for (u32 i = 0; i < files; ++i) {
      snprintf(name, sizeof name, "/f%u", i);
      path p;
      if (kern_path(name, 0, &p) == 0) {
        found++;
        path_put(&p);
      }
    }
    KEXPECT_EQ(found, files);
  }
  m.unmount();
  zs_ktest_save_file("ext4_groups-rw.img", m.disk.durable, img.size);
}

// A file larger than the free space of the first group: its blocks come
// from the group whose block bitmap mke2fs left uninitialised (built on
// first use, then written), and it reads back whole after a fresh mount.
KTEST(ext4_rw, blocks_from_an_uninitialised_group) {
  ext4_image img("ext4_groups.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  constexpr u32 size = 1200 * 1024;
  constexpr u32 piece = 4096;
  char* buf = static_cast<char*>(kmalloc(piece, GFP_KERNEL));
  auto fill = [&](u32 at) {
    for (u32 i = 0; i < piece; ++i) buf[i] = static_cast<char>((at + i) * 7 + (at + i) / 1021);
  };
  {
    ktest::own_files own;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/big", O_CREAT | O_WRONLY, 0644);
    KASSERT(!IS_ERR(f));
    for (u32 at = 0; at < size; at += piece) {
      fill(at);
      KEXPECT_EQ(kernel_write(f, buf, piece, at), static_cast<ssize_t>(piece));
    }
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    filp_close(f, nullptr);
  }
  m.mount_again(0);
  KASSERT(m.mounted());
  {
    ktest::own_files own;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/big", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    char* got = static_cast<char*>(kmalloc(piece, GFP_KERNEL));
    u32 bad = 0;
    for (u32 at = 0; at < size; at += piece) {
      fill(at);
      if (kernel_read(f, at, got, piece) != static_cast<int>(piece) || memcmp(got, buf, piece)) bad++;
    }
    KEXPECT_EQ(bad, 0u);
    kfree(got);
    filp_close(f, nullptr);
  }
  kfree(buf);
  m.unmount();
  zs_ktest_save_file("ext4_groups-uninit-rw.img", m.disk.durable, img.size);
}

}  // namespace
}  // namespace zelvo
