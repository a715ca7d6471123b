// The kernel side of the FAT mount fuzzer: each input changes bytes of an
// image mkfs.fat made and mtools filled, then the volume is mounted as vfat
// on a RAM disk, every directory listed, every file read, and, when asked,
// a little written, renamed and removed. Any error is fine; a crash, hang
// or read outside a buffer is not.
//
// Input: byte 0 picks the image (bits 0-1), whether the volume is mounted
// read-write and written after the walk (bit 2) and whether errors leave it
// writable (bit 3, errors=continue); then up to 64 edits of 5 bytes: a
// little-endian offset into the first 256 KiB of the image and a byte to
// XOR there.
#include <zelvo/binfmts.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/rcupdate.h>
#include <zelvo/readdir.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>

#include "../../fs/fat/ktest_fat.h"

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
constexpr int MAX_ENTRIES = 300;
const char* const images[] = {"fat12_s4.zsp", "fat16_s1.zsp", "fat32_s1.zsp", "fat16_s8.zsp"};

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
  for (int i = 0; i < 16; i++)
    if (kernel_read(f, static_cast<s64>(i) * 4096, reinterpret_cast<char*>(buf), 4096) <= 0) break;
  filp_close(f, nullptr);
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
    if (S_ISDIR(s.mode) && depth < 5) walk(path, depth + 1, entries, buf);
  }
  kfree(ns);
}

// Creates, writes, grows, renames and removes a little: allocation,
// directory updates and freeing on a damaged volume.
void write_a_little(u8* buf) {
  memset(buf, 0x5A, 4096);
  file* f = filp_open("/fuzz new file.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!IS_ERR(f)) {
    s64 pos = 0;
    for (int i = 0; i < 4; ++i) __kernel_write(f, reinterpret_cast<const char*>(buf), 4096, &pos);
    vfs_fsync(f, 0);
    filp_close(f, nullptr);
  }
  f = filp_open("/hello.txt", O_WRONLY, 0);
  if (!IS_ERR(f)) {
    s64 pos = 9000;
    __kernel_write(f, reinterpret_cast<const char*>(buf), 100, &pos);
    filp_close(f, nullptr);
  }
  ktest::kernel_args args;
  sys_mkdir(args("/fuzz dir"), 0755);
  sys_rename(args("/fuzz new file.bin"), args("/fuzz dir/moved"));
  sys_rename(args("/dir/sub"), args("/fuzz dir/sub"));
  sys_truncate(args("/big.bin"), 5000);
  sys_unlink(args("/fuzz dir/moved"));
  sys_unlink(args("/fuzz dir/sub/deep.txt"));
  sys_rmdir(args("/fuzz dir/sub"));
  sys_rmdir(args("/fuzz dir"));
  sys_unlink(args("/big.bin"));
}

void run_one(const u8* in, u32 len) {
  if (!len) return;
  ktest::fat_disk d(images[in[0] & 3]);
  if (!d.ok()) return;
  u64 size = d.disk->bytes;
  for (u32 i = 1; i + 5 <= len; i += 5) {
    u32 off = static_cast<u32>(fat_get_le32(in + i) % (EDIT_RANGE < size ? EDIT_RANGE : size));
    u8 b;
    d.disk->read(off, &b, 1);
    b ^= in[i + 4];
    d.disk->write(off, &b, 1);
  }
  d.add();
  bool rw = in[0] & 4;
  ktest::fat_kernel_mount m(*d.disk, rw ? 0 : static_cast<int>(MS_RDONLY), (in[0] & 8) ? "utf8,errors=continue" : "utf8");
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

KTEST(fuzz_fat, mutated_images) {
  init_vfat_fs();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    run_one(in, static_cast<u32>(len));
    // Inodes and dentries of the volume are freed after a grace period:
    // wait for it, so that long runs do not fill the board's memory.
    rcu_barrier();
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
