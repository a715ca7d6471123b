// Test support for FAT: the images mkfs.fat and mtools made at build time
// (packed as their non-zero 4 KiB chunks, found by name), loaded into a
// sparse RAM disk of major 8 that a MIPS program or kernel code mounts.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>
#include <zelvo/vmalloc.h>

#include "../ktest_buffer_disk.h"
#include "../ktest_user.h"
#include "../ktest_vfs.h"
#include "fat.h"

namespace zelvo::ktest {

bool find_fat_image(const char* name, const u8** bytes, u32* size);

inline constexpr u32 FAT_CHUNK = 4096;

inline u32 fat_le32(const u8* p) { return fat_get_le32(p); }

// A RAM disk of any size whose 4 KiB chunks exist once written.
struct sparse_disk {
  static inline const block_device_operations fops = {};
  blk_test::ram_disk rd;
  u8** chunks = nullptr;
  u32 nr_chunks = 0;
  u64 bytes = 0;
  bool fail_writes = false;
  // Discards the disk was asked for: first sector and count of each.
  static constexpr u32 MAX_DISCARDS = 8;
  u64 discards[MAX_DISCARDS][2] = {};
  u32 nr_discards = 0;

  sparse_disk(u64 size, int first_minor, const char* name) : rd((block_devices_up(), 8), name) {
    bytes = size;
    nr_chunks = static_cast<u32>(size / FAT_CHUNK);
    chunks = static_cast<u8**>(vmalloc(nr_chunks * sizeof(u8*)));
    memset(chunks, 0, nr_chunks * sizeof(u8*));
    rd.nr_sectors = static_cast<u32>(size / SECTOR_SIZE);
    set_capacity(rd.disk, size / SECTOR_SIZE);
    rd.bd_inode->i_size = static_cast<s64>(size);
    rd.q->queuedata = this;
    rd.q->request_fn = request_fn;
    rd.disk->major = 8;
    rd.disk->first_minor = first_minor;
    rd.disk->fops = &fops;
  }
  ~sparse_disk() {
    del_gendisk(rd.disk);
    for (u32 i = 0; i < nr_chunks; ++i) kfree(chunks[i]);
    vfree(chunks);
  }
  void add() { add_disk(rd.disk); }
  dev_t devt() const { return MKDEV(8, static_cast<u32>(rd.disk->first_minor)); }
  void support_discard() {
    queue_flag_set(rd.q, QF_DISCARD);
    blk_queue_max_discard_sectors(rd.q, 1u << 20);
  }

  u8* chunk(u32 i, bool create) {
    if (!chunks[i] && create) chunks[i] = static_cast<u8*>(kzalloc(FAT_CHUNK, GFP_KERNEL));
    return chunks[i];
  }
  // Bytes at a disk offset (reads of unwritten chunks give zeroes).
  void read(u64 pos, u8* out, u32 n) {
    while (n) {
      u32 in = static_cast<u32>(pos % FAT_CHUNK), len = FAT_CHUNK - in < n ? FAT_CHUNK - in : n;
      u8* c = chunk(static_cast<u32>(pos / FAT_CHUNK), false);
      if (c) memcpy(out, c + in, len);
      else memset(out, 0, len);
      pos += len;
      out += len;
      n -= len;
    }
  }
  void write(u64 pos, const u8* from, u32 n) {
    while (n) {
      u32 in = static_cast<u32>(pos % FAT_CHUNK), len = FAT_CHUNK - in < n ? FAT_CHUNK - in : n;
      memcpy(chunk(static_cast<u32>(pos / FAT_CHUNK), true) + in, from, len);
      pos += len;
      from += len;
      n -= len;
    }
  }
  // Loads a packed image ("ZSPF", size, count, then index and chunk each).
  bool load_packed(const u8* p, u32 n) {
    if (n < 12 || memcmp(p, "ZSPF", 4)) return false;
    u32 count = fat_le32(p + 8);
    for (u32 k = 0, at = 12; k < count; ++k, at += 4 + FAT_CHUNK) {
      if (at + 4 + FAT_CHUNK > n) return false;
      u32 i = fat_le32(p + at);
      if (i >= nr_chunks) return false;
      memcpy(chunk(i, true), p + at + 4, FAT_CHUNK);
    }
    return true;
  }
  // Saves the contents in packed form for the checks on the host.
  void save(const char* name) {
    u32 used = 0;
    for (u32 i = 0; i < nr_chunks; ++i) used += chunks[i] != nullptr;
    u32 size = 12 + used * (4 + FAT_CHUNK);
    auto* out = static_cast<u8*>(vmalloc(size));
    if (!out) return;
    memcpy(out, "ZSPF", 4);
    fat_put_le32(out + 4, static_cast<u32>(bytes));
    fat_put_le32(out + 8, used);
    u32 at = 12;
    for (u32 i = 0; i < nr_chunks; ++i) {
      if (!chunks[i]) continue;
      fat_put_le32(out + at, i);
      memcpy(out + at + 4, chunks[i], FAT_CHUNK);
      at += 4 + FAT_CHUNK;
    }
    zs_ktest_save_file(name, out, size);
    vfree(out);
  }

  static void request_fn(blkdev_queue* q) {
    auto* d = static_cast<sparse_disk*>(q->queuedata);
    while (request* rq = blk_fetch_request(q)) d->serve(rq);
  }
  void serve(request* rq) {
    if (rq->cmd_flags & IOF_DISCARD) {
      if (nr_discards < MAX_DISCARDS) {
        discards[nr_discards][0] = blk_rq_pos(rq);
        discards[nr_discards][1] = blk_rq_sectors(rq);
      }
      nr_discards++;
      __blk_end_request_all(rq, 0);
      return;
    }
    u64 pos = blk_rq_pos(rq) * SECTOR_SIZE;
    bool is_write = rq_data_dir(rq) == WRITE;
    int error = is_write && fail_writes ? -EIO : 0;
    for (bio* b = rq->bio_head; b && !error; b = b->bi_next) {
      for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
        biovec* bv = &b->bi_io_vec[i];
        if (pos + bv->bv_len > bytes) {
          error = -EIO;
          break;
        }
        u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
        if (is_write) write(pos, mem, bv->bv_len);
        else read(pos, mem, bv->bv_len);
        pos += bv->bv_len;
      }
    }
    __blk_end_request_all(rq, error);
  }
};

// An image on a sparse disk of minor 240 (the image's own size).
struct fat_disk {
  const u8* packed = nullptr;
  u32 packed_size = 0;
  sparse_disk* disk = nullptr;
  explicit fat_disk(const char* image, int minor = 240) {
    init_vfat_fs();
    if (!find_fat_image(image, &packed, &packed_size) || packed_size < 12) return;
    disk = static_cast<sparse_disk*>(kmalloc(sizeof(sparse_disk), GFP_KERNEL));
    new (disk) sparse_disk(fat_le32(packed + 4), minor, "fatd");
    disk->load_packed(packed, packed_size);
  }
  ~fat_disk() {
    if (!disk) return;
    disk->~sparse_disk();
    kfree(disk);
  }
  bool ok() const { return disk != nullptr; }
  void add() { disk->add(); }
};

// A disk mounted from kernel code through a device node of a private
// ramfs; mnt is an error pointer when the mount failed.
struct fat_kernel_mount {
  ramfs_mount dev_fs;
  vfsmount* mnt = nullptr;
  fat_kernel_mount(sparse_disk& disk, int flags, const char* options) {
    dentry* node = d_alloc_name(dev_fs.root(), "disk");
    vfs_mknod(dev_fs.dir(), node, static_cast<u16>(S_IFBLK | 0600), disk.devt());
    d_rehash(node);
    dput(node);
    rooted_at at(dev_fs.mnt);
    static char opts[256];
    strlcpy(opts, options ? options : "", sizeof opts);
    fs_type* t = get_fs_type("vfat");
    mnt = vfs_kern_mount(t, flags, "/disk", options ? opts : nullptr);
    put_filesystem(t);
  }
  ~fat_kernel_mount() {
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  bool mounted() const { return !IS_ERR(mnt); }
  super_block* sb() const { return mnt->mnt_sb; }
};

// Runs a MIPS program as a waited-for child; its status and output.
struct fat_program {
  exec_env env;
  int status = -1;
  char* output = nullptr;
  template <typename... Args> explicit fat_program(const char* prog, Args... args) {
    programs_namespace ns(env);
    program_run run(env, prog, args...);
    status = run.ended ? run.status : -1;
    u32 n = static_cast<u32>(strlen(run.output()));
    output = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    memcpy(output, run.output(), n + 1);
  }
  ~fat_program() { kfree(output); }
};

}  // namespace zelvo::ktest
