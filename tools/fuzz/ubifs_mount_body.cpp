// The kernel side of the UBIFS mount fuzzer: each input changes bytes of a
// mkfs.ubifs image on simulated flash (optionally recomputing the node CRCs
// so the changes get past them), then the volume is attached, mounted
// read-only, every directory listed and every file and link read, and all
// of it released again. Any error is fine; a crash, hang or leak is not.
//
// Input: byte 0 picks the image (bits 0-1) and whether CRCs are fixed up
// (bit 2); then up to 64 edits of 5 bytes: a little-endian offset into the
// volume's LEBs and a byte to XOR there.
#include <zelvo/crc32.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/read_write.h>
#include <zelvo/readdir.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>

#include "../../fs/ubifs/ktest_ubifs_volume.h"

extern "C" {
// Host side: the next input (its length, at most cap bytes, into buf), or -1
// at the end; and the end of its run.
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 1 + 64 * 5;
constexpr int MAX_ENTRIES = 400;
const char* const images[] = {"lzo", "zlib", "none", "favor_lzo"};

struct walk_state {
  int entries = 0;
  u8* buf;
};

struct names {
  char list[32][64];
  int n = 0;
};

int collect(void* p, const char* name, int len, s64, u64, u32) {
  auto* ns = static_cast<names*>(p);
  if (ns->n == 32 || len >= 64) return 0;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return 0;
  memcpy(ns->list[ns->n], name, static_cast<size_t>(len));
  ns->list[ns->n++][len] = 0;
  return 0;
}

void read_all(const char* path, walk_state* w) {
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return;
  s64 pos = 0;
  for (int i = 0; i < 32; i++)
    if (vfs_read(f, __user_copy_kaddr(w->buf), 2048, &pos) <= 0) break;
  filp_close(f, nullptr);
}

void walk(const char* dir, int depth, walk_state* w) {
  file* f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f)) return;
  auto* ns = static_cast<names*>(kmalloc(sizeof(names), GFP_KERNEL));
  ns->n = 0;
  vfs_readdir(f, collect, ns);
  filp_close(f, nullptr);
  for (int i = 0; i < ns->n && w->entries < MAX_ENTRIES; i++, w->entries++) {
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", strcmp(dir, "/") ? dir : "", ns->list[i]);
    kstat s;
    ktest::kernel_args args;
    if (vfs_lstat(args(path), &s)) continue;
    if (S_ISREG(s.mode)) read_all(path, w);
    if ((s.mode & S_IFMT) == S_IFLNK) sys_readlink(args(path), args.addr(w->buf), 255);
    if ((s.mode & S_IFMT) == S_IFDIR && depth < 6) walk(path, depth + 1, w);
  }
  kfree(ns);
}

// Recomputes the CRC of every node header found at an 8-byte boundary.
void fix_crcs(u8* leb) {
  for (int offs = 0; offs + UBIFS_CH_SZ <= ktest::ubifs_volume::LEB_SIZE; offs += 8) {
    u8* n = leb + offs;
    u32 len = node_len(n);
    if (get_le32(n, CH_MAGIC) != UBIFS_NODE_MAGIC || len < UBIFS_CH_SZ ||
        len > static_cast<u32>(ktest::ubifs_volume::LEB_SIZE - offs))
      continue;
    put_le32(n, CH_CRC, ubifs_node_crc(n, static_cast<int>(len)));
  }
}

void run_one(const u8* in, u32 len) {
  if (!len) return;
  ktest::ubifs_volume vol(images[in[0] & 3], false);
  u8* lebs[40];
  int mapped = 0;
  for (int l = 0; l < 40; l++)
    if ((lebs[mapped] = vol.leb(l))) mapped++;
  if (!mapped) return;
  for (u32 i = 1; i + 5 <= len; i += 5) {
    u32 off = get_le32(in, static_cast<int>(i)) % (static_cast<u32>(mapped) * ktest::ubifs_volume::LEB_SIZE);
    lebs[off / ktest::ubifs_volume::LEB_SIZE][off % ktest::ubifs_volume::LEB_SIZE] ^= in[i + 4];
  }
  if (in[0] & 4)
    for (int l = 0; l < mapped; l++) fix_crcs(lebs[l]);
  vol.attach();
  if (!vol.ready()) return;
  vfsmount* mnt = vol.mount(MS_RDONLY);
  if (IS_ERR(mnt)) return;
  {
    ktest::own_files files;
    ktest::rooted_at root(mnt);
    walk_state w;
    w.buf = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    walk("/", 0, &w);
    kfree(w.buf);
  }
  mntput(mnt);
}

}  // namespace

KTEST(fuzz_ubifs, mutated_images) {
  ktest::ubifs_volume::fs_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    ktest::in_ubi_thread([&] { run_one(in, static_cast<u32>(len)); });
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
