// Test support for ext4: the images mke2fs made at build time (found by
// name), loaded into a RAM disk with a volatile write cache that a MIPS
// program or kernel code mounts.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/crc32.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include <zelvo/mount.h>
#include <zelvo/namei.h>

#include "../../block/ktest_blk.h"
#include "../../crypto/ktest_crypto.h"
#include "../ktest_buffer_disk.h"
#include "ext4.h"

// A text the log must hold; the log goes into the report when it does not.
#define EXPECT_LOGGED(log, text)                              \
  do {                                                        \
    if (!strstr((log), (text))) KEXPECT_STREQ((text), (log)); \
  } while (0)

namespace zelvo::ktest {

bool find_ext4_image(const char* name, const u8** bytes, u32* size);

// A private copy of an image (or of the tree listing), to be damaged at will.
struct ext4_image {
  u8* bytes = nullptr;
  u32 size = 0;
  explicit ext4_image(const char* name) {
    const u8* data;
    if (!find_ext4_image(name, &data, &size)) return;
    bytes = blk_test::disk_zalloc(size + 1);
    memcpy(bytes, data, size);
    bytes[size] = 0;
  }
  ~ext4_image() {
    if (bytes) blk_test::disk_free(bytes, size + 1);
  }
  const char* text() const { return reinterpret_cast<const char*>(bytes); }
  u32 le32(u32 at) const { return ext4_le32(bytes + at); }
  void put_le32(u32 at, u32 v) { ext4_put_le32(bytes + at, v); }
  // The superblock's checksum after a change to it.
  void fix_super_csum() { put_le32(1024 + s_sb_checksum, ext4_superblock_csum(nullptr, bytes + 1024)); }
};

// Where an image keeps things, read from its own records.
struct image_layout {
  ext4_image& img;
  u32 bs;
  u32 inode_size;
  u64 itable;
  explicit image_layout(ext4_image& i) : img(i) {
    const u8* es = img.bytes + 1024;
    bs = 1024u << ext4_le32(es + s_block_size_log);
    inode_size = ext4_le16(es + s_inode_size);
    u32 gdt = (1024 / bs + 1) * bs;
    itable = ext4_le32(img.bytes + gdt + bg_inode_table_lo);
  }
  u8* inode(u32 ino) { return img.bytes + itable * bs + (ino - 1) * inode_size; }
  // The first data block of an inode, by extent or block map.
  u64 first_block(u32 ino) {
    u8* raw = inode(ino);
    if (ext4_le32(raw + flags_off) & inode_flag_extents) return ext4_le32(raw + block_map + 12 + 8);
    return ext4_le32(raw + block_map);
  }
  u8* block(u64 nr) { return img.bytes + nr * bs; }
  // The inode number of a name in the root directory's first block.
  u32 root_entry(const char* name) {
    u8* b = block(first_block(EXT4_ROOT_INO));
    for (u32 off = 0; off + 8 <= bs;) {
      ext4_dir_entry e = ext4_dirent_at(b + off);
      if (e.inode && e.name_len == strlen(name) && !memcmp(e.name, name, e.name_len)) return e.inode;
      if (e.rec_len < 12) break;
      off += e.rec_len;
    }
    return 0;
  }
};

// The extent holding lblk, looked up under i_data_sem.
inline ext4_ext_found extent_at(inode* ino, u32 lblk) {
  ext4_ext_found found{};
  down_read(&EXT4_I(ino)->i_data_sem);
  KEXPECT_EQ(ext4_ext_lookup(ino, lblk, &found), 1);
  up_read(&EXT4_I(ino)->i_data_sem);
  return found;
}

inline void ext4_up() {
  block_devices_up();
  // Journals with checksums hash through "crc32c".
  crypto_algs_up();
  ext4_init_fs();
}

// A RAM disk of minor 240 holding an image, for MIPS programs to mount;
// it may be larger than the image (a device grown since mkfs).
struct loaded_disk : cached_disk {
  loaded_disk(const u8* bytes, u32 size, u32 disk_size = 0)
      : cached_disk((ext4_up(), (disk_size > size ? disk_size : size) / SECTOR_SIZE), 240, "e4d") {
    load(bytes, size);
    add();
  }
};

// Runs the ext4_rw program's mode (write, verify, mount...) on the disk of
// minor 240; failed checks and the volume's errors go into the report.
struct ext4_rw_run {
  exec_env env;
  int status = -1;
  cached_disk& disk;
  ext4_rw_run(cached_disk& d, const char* type, const char* mode, const char* options = "") : disk(d) {
    programs_namespace ns(env);
    u64 mark = log_mark();
    program_run run(env, "ext4_rw", "240", type, mode, options);
    // Errors the volume reported, in the test report.
    const char* errors = strstr(log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    status = run.ended ? run.status : -1;
    // The failed checks, one line each, in the test report.
    if (status) KEXPECT_STREQ(run.output(), "");
  }
};

// Runs ext4_walk on the image, on a RAM disk of minor 240, with the type
// name and options.
struct ext4_walk_run {
  exec_env env;
  int status = -1;
  char* output = nullptr;
  ext4_walk_run(const ext4_image& img, const char* type, const char* options = "")
      : disk((ext4_up(), img.size / SECTOR_SIZE), 240, "e4d") {
    disk.load(img.bytes, img.size);
    disk.add();
    programs_namespace ns(env);
    program_run run(env, "ext4_walk", "240", type, options);
    status = run.ended ? run.status : -1;
    u32 n = static_cast<u32>(strlen(run.output()));
    output = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    memcpy(output, run.output(), n + 1);
  }
  ~ext4_walk_run() { kfree(output); }
  cached_disk disk;
};

// An image on a cached RAM disk, mounted from kernel code through a device
// node of a private ramfs; mnt is an error pointer when the mount failed.
// The image's bytes are what the disk holds (rd.data) afterwards.
struct ext4_disk_mount {
  cached_disk disk;
  ramfs_mount dev_fs;
  vfsmount* mnt = nullptr;
  ext4_disk_mount(const u8* bytes, u32 size, const char* type = "ext4", int flags = MS_RDONLY,
                  const char* options = nullptr, int minor = 240)
      : disk((ext4_up(), size / SECTOR_SIZE), minor, "e4d") {
    disk.load(bytes, size);
    disk.add();
    dentry* node = d_alloc_name(dev_fs.root(), "disk");
    vfs_mknod(dev_fs.dir(), node, static_cast<u16>(S_IFBLK | 0600), disk.devt());
    d_rehash(node);
    dput(node);
    mount_again(flags, options, type);
  }
  ~ext4_disk_mount() { unmount(); }
  void unmount() {
    if (!IS_ERR_OR_NULL(mnt)) mntput(mnt);
    mnt = nullptr;
  }
  // Unmounts and mounts the same disk again.
  void mount_again(int flags = MS_RDONLY, const char* options = nullptr, const char* type = "ext4") {
    unmount();
    rooted_at at(dev_fs.mnt);
    static char opts[128];
    strlcpy(opts, options ? options : "", sizeof opts);
    fs_type* t = get_fs_type(type);
    mnt = vfs_kern_mount(t, flags, "/disk", options ? opts : nullptr);
    put_filesystem(t);
  }
  bool mounted() const { return !IS_ERR(mnt); }
};

// The block of the journal's superblock, found through a first mount.
inline u64 journal_super_block(const u8* bytes, u32 size) {
  ext4_disk_mount m(bytes, size);
  u64 pblk = 0;
  if (m.mounted()) {
    // A read-only mount keeps no journal: its inode maps the log.
    inode* ji = ext4_iget(m.mnt->mnt_sb, 8);
    if (!IS_ERR(ji)) {
      ext4_map_blocks_read(ji, 0, 1, &pblk, nullptr);
      iput(ji);
    }
  }
  return pblk;
}

// Sets a word of both the cached and the durable superblock (the volume
// unmounted), keeping its checksum.
inline void put_super_word(cached_disk& disk, u32 offset, u32 value) {
  u8* copies[] = {disk.rd.data, disk.durable};
  for (u8* bytes : copies) {
    u8* super = bytes + 1024;
    ext4_put_le32(super + offset, value);
    if (ext4_le32(super + s_ro_compat_features) & ro_compat_metadata_csum)
      ext4_put_le32(super + s_sb_checksum, ext4_superblock_csum(nullptr, super));
  }
}

// Holds a volume's conversions back: a work item sleeping on the volume's
// conversion queue, which runs one work at a time, keeps the io_ends of
// completed writes queued behind it (their data on the disk, their blocks
// unwritten) until release().
struct held_conversions {
  work_struct work;
  completion running, go;
  bool held = true;
  bool let = false;
  explicit held_conversions(super_block* sb) {
    init_completion(&running);
    init_completion(&go);
    INIT_WORK(&work, hold);
    queue_work(EXT4_SB(sb)->s_dio_unwritten_wq, &work);
    wait_for_completion(&running);
  }
  static void hold(work_struct* w) {
    held_conversions* h = container_of(w, held_conversions, work);
    complete(&h->running);
    wait_for_completion(&h->go);
  }
  // Lets the conversions go from another context; release() then waits
  // for the holding work to end.
  void let_go() {
    if (!__atomic_exchange_n(&let, true, __ATOMIC_ACQ_REL)) complete(&go);
  }
  void release() {
    if (!held) return;
    held = false;
    let_go();
    flush_work(&work);
  }
  ~held_conversions() { release(); }
};

}  // namespace zelvo::ktest
