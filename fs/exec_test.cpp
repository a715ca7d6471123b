// Program execution end to end: a kernel thread executes a program from a
// file, the program runs in user mode and makes system calls; the initial
// stack, the task's name and the failures that leave the caller intact.
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>

#include "ktest_exec.h"

namespace zelvo {
namespace {

using namespace ktest::mips;
using ktest::elf_builder;

// Writes the 6 bytes after its code to descriptor 1, then loads from
// address 0: the fault's SIGSEGV ends it.
constexpr u32 HELLO_CODE[] = {
    lui(A1, elf_builder::at(0x11c) >> 16), ori(A1, A1, elf_builder::at(0x11c) & 0xffff), addiu(A0, ZERO, 1),
    addiu(A2, ZERO, 6), addiu(V0, ZERO, 4004), syscall, lw(A0, 0, ZERO),
};
static_assert(elf_builder::CODE_OFFSET + sizeof HELLO_CODE == 0x11c);

elf_builder hello() { return elf_builder(HELLO_CODE, 7, "hello\n"); }

constexpr u32 AT_PHDR = 3, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_ENTRY = 9, AT_UID = 11, AT_SECURE = 23,
              AT_RANDOM = 25, AT_EXECFN = 31;

KTEST(exec, a_kernel_thread_runs_a_program_and_it_makes_system_calls) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("hello", b.image, b.size);
  file* out = env.files.open_capture("out");
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/hello";
  r.argv[0] = "/hello";
  r.argv[1] = "one";
  r.argc = 2;
  r.envp[0] = "HOME=/";
  r.envc = 1;
  r.stdout_file = out;
  KEXPECT(ktest::run_exec(&r));
  __fput_sync(out);
  KEXPECT_EQ(r.result, 0);
  // The program ran in user mode: its write reached the file.
  KEXPECT_EQ(ktest::captured.len, 6u);
  KEXPECT_STREQ(ktest::captured.text, "hello\n");

  const ktest::new_program& s = r.seen;
  KEXPECT_EQ(s.epc, 0x400100u);
  KEXPECT_EQ(s.status & 0x18, 0x10u);  // user mode
  KEXPECT_STREQ(s.comm, "hello");
  KEXPECT(!(s.task_flags & TASK_F_KTHREAD));
  KEXPECT_EQ(s.addr_limit, USER_DS);
  KEXPECT_EQ(s.sp & 15, 0u);
  KEXPECT_EQ(s.argc, 2u);
  KEXPECT_STREQ(s.argv[0], "/hello");
  KEXPECT_STREQ(s.argv[1], "one");
  KEXPECT_EQ(s.envc, 1u);
  KEXPECT_STREQ(s.envp[0], "HOME=/");
  KEXPECT_EQ(ktest::aux_value(s, AT_PAGESZ), 4096u);
  KEXPECT_EQ(ktest::aux_value(s, AT_PHDR), 0x400034u);
  KEXPECT_EQ(ktest::aux_value(s, AT_PHNUM), 1u);
  KEXPECT_EQ(ktest::aux_value(s, AT_BASE), 0u);
  KEXPECT_EQ(ktest::aux_value(s, AT_ENTRY), 0x400100u);
  KEXPECT_EQ(ktest::aux_value(s, AT_UID), 0u);
  KEXPECT_EQ(ktest::aux_value(s, AT_SECURE), 0u);
  KEXPECT_STREQ(s.execfn, "/hello");
  // The random bytes lie between the strings and the vector.
  KEXPECT(ktest::aux_value(s, AT_RANDOM) > s.sp);
  KEXPECT(ktest::aux_value(s, AT_RANDOM) < ktest::aux_value(s, AT_EXECFN));
  // The stack may be executed without a stack-permission header.
  KEXPECT(s.stack_flags & VM_EXEC);
}

}  // namespace
}  // namespace zelvo
