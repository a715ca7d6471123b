// The file calls made by a user program through the system-call table:
// user names and buffers, faults on bad addresses, results and errors in
// the o32 convention.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>

#include <asm/ktest_user_mode.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

using namespace ktest_user;

enum reg : u32 { zero, v0 = 2, a0 = 4, a1, a2, a3, s0 = 16, s1 };
constexpr u32 I(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff); }
constexpr u32 lui(u32 t, u32 imm) { return I(15, 0, t, imm); }
constexpr u32 ori(u32 t, u32 s, u32 imm) { return I(13, s, t, imm); }
constexpr u32 sw(u32 t, s32 off, u32 b) { return I(0x2b, b, t, static_cast<u32>(off)); }
constexpr u32 move(u32 d, u32 s) { return s << 21 | d << 11 | 0x21; }
constexpr u32 syscall_insn = 0x0000000c;

constexpr u32 NAME = DATA, SOURCE = DATA + 0x100, RESULTS = DATA + 0x200;
constexpr u32 FD = 0xFFFFFFFFu;  // stands for the descriptor open returned

// A file whose data is a buffer in simulated RAM.
constexpr size_t STORE = 64;
char* store;
size_t stored;
ssize_t store_read(file*, u32 buf, size_t count, s64* pos) {
  return simple_read_from_buffer(buf, count, pos, store, stored);
}
ssize_t store_write(file*, u32 buf, size_t count, s64* pos) {
  ssize_t n = simple_write_to_buffer(store, STORE, pos, buf, count);
  if (n > 0 && static_cast<size_t>(*pos) > stored) stored = static_cast<size_t>(*pos);
  return n;
}
const file_operations store_fops = {.llseek = default_llseek, .read = store_read, .write = store_write};

struct call {
  u32 number, arg0, arg1, arg2;
  u32 v0, a3;  // expected
};

// Emits each call, keeping the first result (the descriptor) in s1 and
// storing v0 and a3 of every call in the results area.
u32 assemble(const call* calls, u32 n, u32* prog) {
  u32 k = 0;
  prog[k++] = lui(s0, RESULTS >> 16);
  prog[k++] = ori(s0, s0, RESULTS & 0xffff);
  auto load = [&](u32 r, u32 v) {
    if (v == FD) {
      prog[k++] = move(r, s1);
    } else {
      prog[k++] = lui(r, v >> 16);
      prog[k++] = ori(r, r, v & 0xffff);
    }
  };
  for (u32 i = 0; i < n; i++) {
    load(v0, calls[i].number);
    load(a0, calls[i].arg0);
    load(a1, calls[i].arg1);
    load(a2, calls[i].arg2);
    prog[k++] = syscall_insn;
    if (i == 0) prog[k++] = move(s1, v0);
    prog[k++] = sw(v0, static_cast<s32>(8 * i), s0);
    prog[k++] = sw(a3, static_cast<s32>(8 * i + 4), s0);
  }
  prog[k++] = STOP;
  return k;
}

KTEST(user_calls, open_write_seek_read_close) {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  {
    ktest::kernel_args args;
    KASSERT(sys_mknod(args("s"), S_IFREG | 0644, 0) == 0);
    path p;
    KASSERT(kern_path("s", 0, &p) == 0);
    p.dentry->d_inode->i_fop = &store_fops;
    path_put(&p);
  }
  stored = 0;
  store = static_cast<char*>(kzalloc(STORE, GFP_KERNEL));
  user_mode_fixture f;
  memcpy(&f.data_word(0), "s", 2);
  memcpy(&f.data_word(0x100), "hello", 5);
  const call calls[] = {
      {4005, NAME, O_RDWR, 0, 0, 0},              // open: descriptor 0
      {4004, FD, SOURCE, 5, 5, 0},                // write
      {4019, FD, 0, SEEK_SET, 0, 0},              // lseek
      {4003, FD, DATA2, 5, 5, 0},                 // read
      {4019, FD, 0, SEEK_SET, 0, 0},              // lseek
      {4003, FD, READ_ONLY, 5, EFAULT, 1},        // read into a read-only page
      {4004, FD, ABSENT, 5, EFAULT, 1},           // write from an unmapped page
      {4003, FD, 0x80000000u, 5, EFAULT, 1},      // read into kernel space
      {4005, ABSENT, O_RDONLY, 0, EFAULT, 1},     // open of an unreadable name
      {4005, 0x7ffffff0u, O_RDONLY, 0, EFAULT, 1},
      {4041, FD, 0, 0, 1, 0},                     // dup
      {4006, FD, 0, 0, 0, 0},                     // close
      {4006, FD, 0, 0, EBADF, 1},                 // and again
      {4006, 1, 0, 0, 0, 0},                      // the duplicate
  };
  u32 prog[512];
  u32 n = assemble(calls, sizeof calls / sizeof calls[0], prog);
  f.run(prog, n);
  KEXPECT(seen.stopped);
  for (u32 i = 0; i < sizeof calls / sizeof calls[0]; i++) {
    KEXPECT_EQ(f.data_word(0x200 + 8 * i), calls[i].v0);
    KEXPECT_EQ(f.data_word(0x200 + 8 * i + 4), calls[i].a3);
  }
  KEXPECT_EQ(stored, 5u);
  KEXPECT_EQ(memcmp(f.frames[4], "hello", 5), 0);  // read back into DATA2
  kfree(store);
}

}  // namespace
}  // namespace zelvo
