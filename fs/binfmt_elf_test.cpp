// The ELF loader: refused headers and interpreters, failures after the
// point of no return, and where segments, break and stack end up.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>

#include "ktest_exec.h"

namespace zelvo {
namespace {

using namespace ktest::mips;
using ktest::elf_builder;

// Loads from address 0 at once: the program ends on the fault's signal.
constexpr u32 FAULT_CODE[] = {lw(A0, 0, ZERO), nop};

// An interpreter path of len bytes, terminator included, that names
// "/text" after a run of slashes.
void long_interp(elf_builder& b, u32 len) {
  auto* p = static_cast<char*>(kmalloc(len, GFP_KERNEL));
  memset(p, '/', len - 1);
  memcpy(p + len - 5, "text", 4);
  p[len - 1] = '\0';
  b.set_interp(p, len);
  kfree(p);
}

struct broken_elf {
  const char* what;
  void (*mutate)(elf_builder& b);
  int error;
};

const broken_elf BROKEN[] = {
    {"magic", [](elf_builder& b) { b.image[3] = 'G'; }, -ENOEXEC},
    {"64-bit class", [](elf_builder& b) { b.image[4] = 2; }, -ENOEXEC},
    {"relocatable object", [](elf_builder& b) { b.ehdr().e_type = 1; }, -ENOEXEC},
    {"other machine", [](elf_builder& b) { b.ehdr().e_machine = 3; }, -ENOEXEC},
    {"n32 program", [](elf_builder& b) { b.ehdr().e_flags |= 0x20; }, -ENOEXEC},
    {"other ABI", [](elf_builder& b) { b.ehdr().e_flags = 0x2000; }, -ENOEXEC},
    {"header entry size", [](elf_builder& b) { b.ehdr().e_phentsize = 40; }, -ENOEXEC},
    {"no program headers", [](elf_builder& b) { b.ehdr().e_phnum = 0; }, -ENOEXEC},
    {"2049 program headers", [](elf_builder& b) { b.ehdr().e_phnum = 2049; }, -ENOEXEC},
    {"table beyond the file", [](elf_builder& b) { b.ehdr().e_phoff = 0x1000; }, -EIO},
    {"1-byte interpreter path", [](elf_builder& b) { b.set_interp("", 1); }, -ENOEXEC},
    {"4097-byte interpreter path", [](elf_builder& b) { long_interp(b, 4097); }, -ENOEXEC},
    {"unterminated interpreter path", [](elf_builder& b) { b.set_interp("/textx", 5); }, -ENOEXEC},
    {"missing interpreter", [](elf_builder& b) { b.set_interp("/ld.so", 7); }, -ENOENT},
    {"interpreter of 50 bytes", [](elf_builder& b) { b.set_interp("/short", 7); }, -EIO},
    {"interpreter not ELF", [](elf_builder& b) { b.set_interp("/text", 6); }, -ELIBBAD},
    // The longest path is accepted: the interpreter it names is judged.
    {"4096-byte interpreter path", [](elf_builder& b) { long_interp(b, 4096); }, -ELIBBAD},
};

KTEST(binfmt_elf, bad_headers_and_interpreters_are_refused_before_the_point_of_no_return) {
  ktest::exec_env env;
  char text[200];
  memset(text, 'x', sizeof text);
  env.files.add("short", text, 50);
  env.files.add("text", text, sizeof text);
  int i = 0;
  for (const broken_elf& c : BROKEN) {
    elf_builder b(FAULT_CODE, 2);
    c.mutate(b);
    char name[8], path[8];
    snprintf(name, sizeof name, "b%d", i);
    snprintf(path, sizeof path, "/b%d", i++);
    env.files.add(name, b.image, b.size);
    ktest::exec_request r = {};
    r.root = env.files.m.mnt;
    r.path = path;
    r.argc = -1;
    r.envc = -1;
    KEXPECT(ktest::run_exec(&r));
    if (!KEXPECT_EQ(r.result, c.error) || !KEXPECT(!r.killed)) printk(KERN_ERR "case: %s\n", c.what);
  }
}

KTEST(binfmt_elf, a_bad_segment_after_the_point_of_no_return_kills_the_process) {
  ktest::exec_env env;
  elf_builder b(FAULT_CODE, 2);
  b.phdr(0)[4] = b.phdr(0)[5] + 1;  // more file data than memory
  env.files.add("bad", b.image, b.size);
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/bad";
  r.argc = -1;
  r.envc = -1;
  KEXPECT(ktest::run_exec(&r));
  KEXPECT_EQ(r.result, -EINVAL);
  KEXPECT(r.killed);
}

// The words at the probed user addresses (0xdeadbeef where none can be read).
void read_probes(ktest::exec_request* r) {
  static constexpr u32 at[] = {0x400200, 0x401ffc, 0x402ffc, 0x404000};
  for (u32 i = 0; i < 4; ++i) {
    r->probe[i] = 0xdeadbeef;
    get_user(r->probe[i], at[i]);
  }
  r->probe[4] = get_current()->mm->brk;
}

KTEST(binfmt_elf, a_bss_gap_is_mapped_and_the_rest_of_its_file_page_zeroed) {
  ktest::exec_env env;
  elf_builder b(FAULT_CODE, 2);
  // Junk after the first segment's file data, in the same page.
  u32 junk[64];
  memset(junk, 0xaa, sizeof junk);
  u32 file_end = b.size;
  b.put(0x200, junk, sizeof junk);
  b.phdr(0)[4] = file_end;
  b.phdr(0)[5] = 0x3000;  // bss up to 0x403000
  b.phdr(0)[6] = 7;       // a writable data segment
  b.put(0x1000, "DATA", 4);
  b.add_phdr(1, 0x1000, 0x404000, 4, 4, 6);
  env.files.add("bss", b.image, b.size);
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/bss";
  r.argc = -1;
  r.envc = -1;
  r.inspect = read_probes;
  KEXPECT(ktest::run_exec(&r));
  KEXPECT_EQ(r.result, 0);
  KEXPECT_EQ(r.probe[0], 0u);
  KEXPECT_EQ(r.probe[1], 0u);
  KEXPECT_EQ(r.probe[2], 0u);
  KEXPECT_EQ(r.probe[3], 0x41544144u);  // "DATA"
  KEXPECT_EQ(r.probe[4], 0x405000u);
  KEXPECT_EQ(r.seen.argc, 0u);  // a null argument vector is an empty one
}

KTEST(binfmt_elf, position_independent_programs_and_the_stack_permission) {
  ktest::exec_env env;
  int saved_randomize = randomize_va_space;
  randomize_va_space = 0;
  elf_builder pie(FAULT_CODE, 2);
  pie.ehdr().e_type = 3;
  pie.ehdr().e_entry = elf_builder::CODE_OFFSET;
  pie.phdr(0)[2] = pie.phdr(0)[3] = 0;
  pie.add_phdr(0x6474E551, 0, 0, 0, 0, 6);  // stack readable and writable only
  env.files.add("pie", pie.image, pie.size);
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/pie";
  r.argc = -1;
  r.envc = -1;
  KEXPECT(ktest::run_exec(&r));
  randomize_va_space = saved_randomize;
  KEXPECT_EQ(r.result, 0);
  KEXPECT_EQ(r.seen.epc, 0x55550100u);
  KEXPECT_EQ(ktest::aux_value(r.seen, 3), 0x55550034u);  // the program headers
  KEXPECT(!(r.seen.stack_flags & VM_EXEC));
}

// A program maps a library of one segment (its file data and a page of
// bss) with uselib.
void use_library(ktest::exec_request* r) {
  set_fs(KERNEL_DS);
  {
    ktest::kernel_vectors k;
    r->probe[0] = static_cast<u32>(sys_uselib(k.string("/lib1")));
  }
  set_fs(USER_DS);
  r->probe[1] = r->probe[2] = 0xdeadbeef;
  get_user(r->probe[1], 0x600100);
  get_user(r->probe[2], 0x601ffc);
}

KTEST(binfmt_elf, uselib_takes_a_library_of_one_load_segment_only) {
  ktest::exec_env env;
  elf_builder lib(FAULT_CODE, 2);
  lib.put(elf_builder::CODE_OFFSET, "LIBRARY!", 8);
  lib.phdr(0)[2] = lib.phdr(0)[3] = 0x600000;
  lib.phdr(0)[5] = 0x2000;
  lib.phdr(0)[6] = 7;
  env.files.add("lib1", lib.image, lib.size);
  lib.add_phdr(1, 0, 0x500000, 8, 8, 5);
  env.files.add("lib2", lib.image, lib.size);
  elf_builder prog(FAULT_CODE, 2);
  env.files.add("prog", prog.image, prog.size);
  ktest::exec_request p = {};
  p.root = env.files.m.mnt;
  p.path = "/prog";
  p.argc = -1;
  p.envc = -1;
  p.inspect = use_library;
  p.stop_before_user_mode = true;
  KEXPECT(ktest::run_exec(&p));
  KEXPECT_EQ(p.probe[0], 0u);
  KEXPECT_EQ(p.probe[1], 0x5242494cu);  // "LIBR"
  KEXPECT_EQ(p.probe[2], 0u);
  // The first request serves again: each is near 2 KB, and the board's
  // kernel stacks are 8 KB.
  p = {};
  p.root = env.files.m.mnt;
  p.action = [](ktest::exec_request*, u32, u32) {
    ktest::kernel_vectors k;
    return static_cast<int>(sys_uselib(k.string("/lib2")));
  };
  KEXPECT(ktest::run_exec(&p));
  KEXPECT_EQ(p.result, -ENOEXEC);
}

KTEST(binfmt_elf, a_program_starts_in_its_interpreter) {
  ktest::exec_env env;
  // A position-independent interpreter whose bss ends in its last file page.
  elf_builder ld(FAULT_CODE, 2);
  ld.ehdr().e_type = 3;
  ld.ehdr().e_entry = elf_builder::CODE_OFFSET;
  ld.phdr(0)[2] = ld.phdr(0)[3] = 0;
  ld.phdr(0)[5] = ld.size + 0x80;
  ld.phdr(0)[6] = 7;
  env.files.add("ld.so", ld.image, ld.size);
  elf_builder prog(FAULT_CODE, 2);
  prog.set_interp("/ld.so", 7);
  env.files.add("prog", prog.image, prog.size);
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/prog";
  r.argc = -1;
  r.envc = -1;
  KEXPECT(ktest::run_exec(&r));
  KEXPECT_EQ(r.result, 0);
  u32 base = ktest::aux_value(r.seen, 7);
  KEXPECT(base != 0 && base != ~0u && !(base & 0xfff));
  KEXPECT_EQ(r.seen.epc, base + elf_builder::CODE_OFFSET);
  KEXPECT_EQ(ktest::aux_value(r.seen, 9), 0x400100u);  // the program's own entry
  KEXPECT_EQ(ktest::aux_value(r.seen, 5), 2u);         // its program headers
}

struct id_case {
  const char* name;
  u16 mode;
  bool nosuid;
  u32 euid, egid, secure;
};

KTEST(binfmt_elf, set_user_and_group_id_programs) {
  ktest::exec_env env;
  elf_builder b(FAULT_CODE, 2);
  const id_case cases[] = {
      {"suid", 04755, false, 1000, 0, 1},
      {"suid", 04755, true, 0, 0, 0},      // the mount ignores the bit
      {"sgid", 02755, false, 0, 50, 1},
      {"sgid-nox", 02745, false, 0, 0, 0},  // without group execute: not set-group-ID
  };
  for (const id_case& c : cases) {
    if (c.nosuid) {
      env.files.m.mnt->mnt_flags |= MNTF_NOSUID;  // the file of the case before
    } else {
      inode* ino = env.files.add(c.name, b.image, b.size, c.mode);
      ino->i_uid = kuid_t{1000};
      ino->i_gid = kgid_t{50};
    }
    char path[16];
    snprintf(path, sizeof path, "/%s", c.name);
    ktest::exec_request r = {};
    r.root = env.files.m.mnt;
    r.path = path;
    r.argc = -1;
    r.envc = -1;
    r.inspect = [](ktest::exec_request* q) { q->probe[0] = static_cast<u32>(get_dumpable(get_current()->mm)); };
    KEXPECT(ktest::run_exec(&r));
    env.files.m.mnt->mnt_flags &= ~MNTF_NOSUID;
    bool ok = KEXPECT_EQ(r.result, 0);
    ok &= KEXPECT_EQ(ktest::aux_value(r.seen, 11), 0u);  // the real user stays
    ok &= KEXPECT_EQ(ktest::aux_value(r.seen, 12), c.euid);
    ok &= KEXPECT_EQ(ktest::aux_value(r.seen, 14), c.egid);
    ok &= KEXPECT_EQ(ktest::aux_value(r.seen, 23), c.secure);
    // A program that changed its identity may not be dumped (suid_dumpable 0).
    ok &= KEXPECT_EQ(r.probe[0], c.secure ? 0u : 1u);
    if (!ok) printk(KERN_ERR "case: %s%s\n", c.name, c.nosuid ? " on a nosuid mount" : "");
  }
}

// Headers with random bytes changed, none of which may crash the kernel or
// read out of bounds: each exec fails or builds a program (which is not
// run: it could do anything).
KTEST(binfmt_elf, programs_with_random_header_damage_never_crash_the_kernel) {
  ktest::exec_env env;
  char text[200];
  memset(text, 'x', sizeof text);
  env.files.add("text", text, sizeof text);
  prandom_state rnd = {0x12345678, 0x9abcdef0, 0x0fedcba9};
  constexpr int CASES = 127;
  int done = 0;
  for (int i = 0; i < CASES; ++i) {
    elf_builder b(FAULT_CODE, 2);
    b.add_phdr(1, 0x100, 0x500100, 8, 0x2000, 6);
    if (i & 1) b.set_interp("/text", 6);  // a bad interpreter, judged late
    // One to three changes: a byte of the headers, or a whole word of the
    // program headers (offsets, addresses, sizes) of any magnitude.
    u32 header_bytes = 52 + 32 * b.ehdr().e_phnum;
    u32* phdr_words = reinterpret_cast<u32*>(b.image + 52);
    for (u32 n = 1 + prandom_u32_state(&rnd) % 3; n; --n) {
      u32 where = prandom_u32_state(&rnd), value = prandom_u32_state(&rnd);
      if (n & 1) b.image[where % header_bytes] = static_cast<u8>(value);
      else phdr_words[where % 24] = value >> (where % 32);
    }
    char name[8], path[8];
    snprintf(name, sizeof name, "r%d", i);
    snprintf(path, sizeof path, "/r%d", i);
    env.files.add(name, b.image, b.size);
    ktest::exec_request r = {};
    r.root = env.files.m.mnt;
    r.path = path;
    r.argc = -1;
    r.envc = -1;
    r.stop_before_user_mode = true;
    if (ktest::run_exec(&r)) ++done;
  }
  KEXPECT_EQ(done, CASES);
}

}  // namespace
}  // namespace zelvo
