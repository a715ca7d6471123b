// The kernel side of the ext4 mount fuzzer: each input changes bytes of an
// image mke2fs made (optionally recomputing the superblock and descriptor
// checksums so the changes get past them), then the volume is mounted
// read-only on a RAM disk, every directory listed, every file read, every
// link read, and all of it released again. Any error is fine; a crash,
// hang or read outside a buffer is not.
//
// Input: byte 0 picks the image (bits 0-1), whether checksums are fixed up
// (bit 2) and whether the volume is mounted read-write and written a
// little after the walk (bit 3; the journalled images then load, replay
// and write through their journal); bits 4 and 5 pick from further sets
// of images (extended attributes, then inline files and a two-level
// extent tree, whose files the write also cuts and whose inline
// directories it fills, renames in and empties; then inline directories
// without metadata checksums, so that edits reach their entries; then a
// volume of 4-block clusters); bit 6 mounts with errors=remount-ro
// instead of errors=continue; then up
// to 64 edits of 5 bytes: a little-endian offset into the first 256 KiB
// of the image and a byte to XOR there.
#include <zelvo/crc32.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/open_calls.h>
#include <zelvo/ktest.h>
#include <zelvo/binfmts.h>
#include <zelvo/crc16.h>
#include <zelvo/rcupdate.h>
#include <zelvo/readdir.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/xattr.h>

#include "../../fs/ext4/ktest_ext4.h"

namespace zelvo {
// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);
}  // namespace zelvo

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 1 + 64 * 5;
constexpr u32 EDIT_RANGE = 256 * 1024;
constexpr int MAX_ENTRIES = 400;
const char* const images[] = {"ext2_1k.img",     "ext4_uninit.img", "ext4_4k.img", "ext3_1k.img",
                              "ext2_xattr.img",  "ext4_xattr.img",  "ext4_1k.img", "ext4_2k_meta.img",
                              "ext4_inline.img", "ext4_deep.img",   "ext4_inline_nocsum.img", "ext4_bigalloc.img"};
constexpr u32 image_count = sizeof images / sizeof images[0];

struct names {
  char list[32][256];
  int n = 0;
};

int collect(void* p, const char* name, int len, s64, u64, u32) {
  auto* ns = static_cast<names*>(p);
  if (ns->n == 32 || len >= 256) return 0;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return 0;
  memcpy(ns->list[ns->n], name, static_cast<size_t>(len));
  ns->list[ns->n++][len] = 0;
  return 0;
}

void read_all(const char* path, u8* buf) {
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return;
  for (int i = 0; i < 32; i++)
    if (kernel_read(f, static_cast<s64>(i) * 4096, reinterpret_cast<char*>(buf), 4096) <= 0) break;
  filp_close(f, nullptr);
}

// Lists the path's extended attributes and reads each.
void read_attributes(const char* path, u8* buf) {
  ktest::kernel_args args;
  u32 at = args(path);
  char* list = args.buffer(1024);
  s32 n = sys_llistxattr(at, args.addr(list), 1023);
  for (s32 i = 0; i < n;) {
    sys_lgetxattr(at, args.addr(list + i), args.addr(buf), 4096);
    i += static_cast<s32>(strlen(list + i)) + 1;
  }
}

void walk(const char* dir, int depth, int* entries, u8* buf) {
  file* f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f)) return;
  auto* ns = static_cast<names*>(kmalloc(sizeof(names), GFP_KERNEL));
  ns->n = 0;
  vfs_readdir(f, collect, ns);
  filp_close(f, nullptr);
  for (int i = 0; i < ns->n && *entries < MAX_ENTRIES; i++, (*entries)++) {
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", strcmp(dir, "/") ? dir : "", ns->list[i]);
    kstat s;
    ktest::kernel_args args;
    if (vfs_lstat(args(path), &s)) continue;
    if (S_ISREG(s.mode)) read_all(path, buf);
    if ((s.mode & S_IFMT) == S_IFLNK) sys_readlink(args(path), args.addr(buf), 255);
    read_attributes(path, buf);
    if ((s.mode & S_IFMT) == S_IFDIR && depth < 6) walk(path, depth + 1, entries, buf);
  }
  kfree(ns);
}

// Recomputes the superblock checksum and every group descriptor's.
void fix_checksums(ktest::ext4_image* img) {
  u8* es = img->bytes + 1024;
  u32 ro = ext4_le32(es + s_ro_compat_features);
  u32 bits = 10 + (ext4_le32(es + s_block_size_log) & 3);
  u32 bs = 1u << bits;
  u32 desc = (ext4_le32(es + s_incompat_features) & incompat_64bit) ? ext4_le16(es + s_desc_size) : 32;
  if (desc < 32 || desc > bs) desc = 32;
  u32 bpg = ext4_le32(es + s_blocks_per_group);
  u64 count = ext4_le32(es + s_block_count_lo);
  u32 groups = bpg ? static_cast<u32>((count + bpg - 1) / bpg) : 0;
  u32 table = (1024 / bs + 1) * bs;
  u32 seed = __crc32c_le(~0u, es + s_volume_uuid, 16);
  for (u32 g = 0; g < groups && g < 64 && table + (g + 1) * desc <= img->size; ++g) {
    u8* gd = img->bytes + table + g * desc;
    u8 le[4];
    ext4_put_le32(le, g);
    ext4_put_le16(gd + bg_checksum, 0);
    u16 c;
    if (ro & ro_compat_metadata_csum) {
      c = static_cast<u16>(__crc32c_le(__crc32c_le(seed, le, 4), gd, desc) & 0xFFFF);
    } else {
      c = crc16(0xFFFF, es + s_volume_uuid, 16);
      c = crc16(c, le, 4);
      c = crc16(c, gd, bg_checksum);
      if (desc > 32) c = crc16(c, gd + 32, desc - 32);
    }
    if (ro & (ro_compat_metadata_csum | ro_compat_gdt_csum)) ext4_put_le16(gd + bg_checksum, c);
  }
  img->fix_super_csum();
}

// Creates, writes, renames and removes a little: allocation, directory
// updates and freeing on a damaged volume.
void write_a_little(u8* buf) {
  memset(buf, 0x5A, 4096);
  file* f = filp_open("/fuzz-new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!IS_ERR(f)) {
    s64 pos = 0;
    for (int i = 0; i < 6; ++i) __kernel_write(f, reinterpret_cast<const char*>(buf), 4096, &pos);
    vfs_fsync(f, 0);
    filp_close(f, nullptr);
  }
  ktest::kernel_args args;
  sys_mkdir(args("/fuzz-dir"), 0755);
  sys_rename(args("/fuzz-new"), args("/fuzz-dir/moved"));
  sys_unlink(args("/dir/sub/deep.txt"));
  sys_unlink(args("/fuzz-dir/moved"));
  sys_rmdir(args("/fuzz-dir"));
  sys_unlink(args("/big.bin"));
  // Attributes: one too large for the inode, one small, one removed.
  ktest::kernel_args xa;
  u32 at = xa("/hello.txt");
  sys_setxattr(at, xa("user.fuzz-big"), xa.addr(buf), 700, 0);
  sys_setxattr(at, xa("user.fuzz"), xa.addr(buf), 8, 0);
  sys_removexattr(at, xa("user.fuzz-big"));
  sys_removexattr(at, xa("user.color"));
  // Inline files cut and grown; a deep extent tree cut.
  ktest::kernel_args ta;
  sys_truncate(ta("/cut.txt"), 70);
  sys_truncate(ta("/small.txt"), 3000);
  sys_truncate(ta("/deep.bin"), 100 * 1024);
  f = filp_open("/grow.txt", O_WRONLY, 0);
  if (!IS_ERR(f)) {
    s64 pos = 90;
    __kernel_write(f, reinterpret_cast<const char*>(buf), 200, &pos);
    filp_close(f, nullptr);
  }
  // Directories kept inside their inode: names added until one turns
  // into a block, renamed and removed; an emptied one removed.
  char name[] = "/sub/fuzz-a";
  for (int i = 0; i < 10; ++i, ++name[10]) {
    f = filp_open(name, O_WRONLY | O_CREAT, 0644);
    if (!IS_ERR(f)) filp_close(f, nullptr);
  }
  ktest::kernel_args da;
  sys_rename(da("/sub/1"), da("/sub/fuzz-b"));
  sys_unlink(da("/sub/2"));
  sys_unlink(da("/sub2/x"));
  sys_rename(da("/sub2"), da("/sub/moved"));
  sys_rmdir(da("/sub/moved"));
}

void run_one(const u8* in, u32 len) {
  if (!len) return;
  u32 pick = (in[0] & 3) | (in[0] & 16 ? 4 : 0) | (in[0] & 32 ? 8 : 0);
  ktest::ext4_image img(images[pick % image_count]);
  if (!img.bytes) return;
  for (u32 i = 1; i + 5 <= len; i += 5) {
    u32 off = ext4_le32(in + i) % (EDIT_RANGE < img.size ? EDIT_RANGE : img.size);
    img.bytes[off] ^= in[i + 4];
  }
  if (in[0] & 4) fix_checksums(&img);
  bool rw = in[0] & 8;
  // The caller's error behaviour overrides the image's, which may ask for
  // a halt: errors either stop the volume (bit 6) or are carried on from.
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", rw ? 0 : static_cast<int>(MS_RDONLY),
                           in[0] & 64 ? "errors=remount-ro" : "errors=continue");
  if (!m.mounted()) return;
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
  int entries = 0;
  walk("/", 0, &entries, buf);
  if (rw) write_a_little(buf);
  kfree(buf);
}

}  // namespace

KTEST(fuzz_ext4, mutated_images) {
  ktest::ext4_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    run_one(in, static_cast<u32>(len));
    // This loop never passes a quiescent state of its own: the files,
    // dentries, inodes and page-cache nodes each input released are freed
    // by RCU callbacks, which would otherwise pile up until memory ran out.
    rcu_barrier();
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
