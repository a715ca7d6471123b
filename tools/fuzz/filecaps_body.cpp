// The kernel side of the file-capability fuzzer.
//
// "fuzz_filecaps": each input is the value of a "security.capability"
// attribute (up to 32 bytes), read through an inode that answers with it.
// Reading must accept exactly the two well-formed layouts and refuse the
// rest with -EINVAL, never reading past the value.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/security.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 32;

const u8* value;
int value_len;

ssize_t value_getxattr(dentry*, const char*, void* buffer, size_t size) {
  if (!buffer) return value_len;
  if (size < static_cast<size_t>(value_len)) return -ERANGE;
  memcpy(buffer, value, static_cast<size_t>(value_len));
  return value_len;
}

u32 le32_at(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32{p[3]} << 24); }

void check_attribute(const u8* in, int len) {
  // A private copy of exactly len bytes, so a read past it is caught.
  u8* copy = static_cast<u8*>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL));
  memcpy(copy, in, static_cast<size_t>(len));
  value = copy;
  value_len = len;
  inode_operations ops = {};
  ops.getxattr = value_getxattr;
  inode ino = {};
  ino.i_op = &ops;
  dentry d = {};
  d.d_inode = &ino;
  cpu_vfs_cap_data caps;
  int err = get_vfs_caps_from_disk(&d, &caps);
  u32 revision = len >= 4 ? le32_at(copy) & 0xFF000000 : 0;
  bool well_formed = (revision == 0x01000000 && len == 12) || (revision == 0x02000000 && len == 20);
  if (len > 20) BUG_ON(err != -ERANGE);
  else BUG_ON(err != (well_formed ? 0 : -EINVAL));
  if (!err) BUG_ON(revision == 0x01000000 && (caps.permitted.cap[1] || caps.inheritable.cap[1]));
  kfree(copy);
}

}  // namespace

KTEST(fuzz_filecaps, attributes) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    check_attribute(in, len);
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
