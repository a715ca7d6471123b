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

// A request for path from the programs' root, with no vectors.
ktest::exec_request request(ktest::exec_env& env, const char* path) {
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = path;
  r.argc = -1;
  r.envc = -1;
  return r;
}

int exec_in_thread(ktest::exec_env& env, const char* path) {
  ktest::exec_request r = request(env, path);
  KEXPECT(ktest::run_exec(&r));
  return r.result;
}

KTEST(exec, unknown_headers_ask_for_a_format_module_once_unless_printable) {
  ktest::exec_env env;
  const u8 binary[] = {1, 2, 0x34, 0x12, 5, 6};
  env.files.add("text", "abcdefgh", 8);
  env.files.add("binary", binary, sizeof binary);
  env.files.add("three", "abc", 3);  // the header buffer is zero-filled
  u32 requests = usermodehelper_last_request()->count;
  KEXPECT_EQ(exec_in_thread(env, "/text"), -ENOEXEC);
  KEXPECT_EQ(usermodehelper_last_request()->count, requests);
  KEXPECT_EQ(exec_in_thread(env, "/binary"), -ENOEXEC);
  KEXPECT_EQ(usermodehelper_last_request()->count, requests + 1);
  KEXPECT_STREQ(usermodehelper_last_request()->argv[3], "binfmt-1234");
  KEXPECT_EQ(exec_in_thread(env, "/three"), -ENOEXEC);
  KEXPECT_EQ(usermodehelper_last_request()->count, requests + 2);
  KEXPECT_STREQ(usermodehelper_last_request()->argv[3], "binfmt-0063");
}

KTEST(exec, files_that_may_not_run) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("plain", b.image, b.size, 0644);
  inode* busy = env.files.add("busy", b.image, b.size);
  env.files.add("prog", b.image, b.size);
  KEXPECT_EQ(exec_in_thread(env, "/plain"), -EACCES);
  KEXPECT_EQ(exec_in_thread(env, "/"), -EACCES);
  KEXPECT_EQ(exec_in_thread(env, "/none"), -ENOENT);
  // Open for writing: the program may not run meanwhile.
  atomic_inc(&busy->i_writecount);
  KEXPECT_EQ(exec_in_thread(env, "/busy"), -ETXTBSY);
  atomic_add_return(-1, &busy->i_writecount);
  env.files.m.mnt->mnt_flags |= MNTF_NOEXEC;
  KEXPECT_EQ(exec_in_thread(env, "/prog"), -EACCES);
  env.files.m.mnt->mnt_flags &= ~MNTF_NOEXEC;
}

KTEST(exec, the_task_is_named_after_the_last_component_cut_to_15_characters) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("abcdefghijklmnopqrst", b.image, b.size);
  ktest::exec_request r = request(env, "/abcdefghijklmnopqrst");
  KEXPECT(ktest::run_exec(&r));
  KEXPECT_EQ(r.result, 0);
  KEXPECT_STREQ(r.seen.comm, "abcdefghijklmno");
}

KTEST(exec, strings_up_to_128_kib_with_their_terminator) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("hello", b.image, b.size);
  auto* big = static_cast<char*>(kmalloc(MAX_ARG_STRLEN + 1, GFP_KERNEL));
  const u32 lengths[] = {MAX_ARG_STRLEN - 1, MAX_ARG_STRLEN};
  for (u32 len : lengths) {
    memset(big, 'z', len);
    big[len] = '\0';
    ktest::exec_request r = request(env, "/hello");
    r.argv[0] = "/hello";
    r.argv[1] = big;
    r.argc = 2;
    KEXPECT(ktest::run_exec(&r));
    // The terminator counts: 131072 bytes pass, 131073 do not.
    KEXPECT_EQ(r.result, len < MAX_ARG_STRLEN ? 0 : -E2BIG);
  }
  kfree(big);
}

// 200 KiB of strings: more than 128 KiB, so held to a quarter of the stack
// limit.
int exec_with_stack_limit(u32 limit) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("hello", b.image, b.size);
  static u32 stack_limit;
  stack_limit = limit;
  ktest::exec_request r = request(env, "/hello");
  r.stop_before_user_mode = true;
  r.action = [](ktest::exec_request* q, u32, u32 envp) {
    get_current()->signal->rlim[RLIMIT_STACK].rlim_cur = stack_limit;
    ktest::kernel_vectors k;
    auto* big = static_cast<char*>(kmalloc(100 * 1024, GFP_KERNEL));
    memset(big, 'q', 100 * 1024 - 1);
    big[100 * 1024 - 1] = '\0';
    const char* argv[] = {"/hello", big, big};
    int result = do_execve(q->path, k.vector(argv, 3), envp);
    kfree(big);
    return result;
  };
  KEXPECT(ktest::run_exec(&r));
  return r.result;
}

KTEST(exec, a_large_argument_area_is_held_to_a_quarter_of_the_stack_limit) {
  KEXPECT_EQ(exec_with_stack_limit(8 * 1024 * 1024), 0);
  KEXPECT_EQ(exec_with_stack_limit(512 * 1024), -E2BIG);
}

// The caller executes "/hello" (or "/none") with null vectors through the
// system call; when that fails it writes as many bytes of its message as
// the error number says, then faults.
KTEST(exec, a_program_executes_another_through_the_system_call) {
  ktest::exec_env env;
  elf_builder target = hello();
  env.files.add("hello", target.image, target.size);
  // Its path and the failure message follow the code (12 words).
  constexpr u32 PATH = 0x130, MSG = 0x138;
  const char* const names[] = {"/hello\0", "/none\0\0"};
  for (const char* name : names) {
    const u32 code[] = {
        lui(A0, elf_builder::at(PATH) >> 16), ori(A0, A0, elf_builder::at(PATH) & 0xffff), addiu(A1, ZERO, 0),
        addiu(A2, ZERO, 0), addiu(V0, ZERO, 4011), syscall,
        addu(A2, V0, ZERO), lui(A1, elf_builder::at(MSG) >> 16), ori(A1, A1, elf_builder::at(MSG) & 0xffff),
        addiu(A0, ZERO, 1), addiu(V0, ZERO, 4004), syscall, lw(A0, 0, ZERO)};
    elf_builder caller(code, sizeof code / 4);
    caller.put(PATH, name, 8);
    caller.put(MSG, "failed", 6);
    caller.phdr(0)[4] = caller.phdr(0)[5] = caller.size;
    env.files.add(name[1] == 'h' ? "caller" : "caller2", caller.image, caller.size);
    file* out = env.files.open_capture(name[1] == 'h' ? "out" : "out2");
    ktest::exec_request r = request(env, name[1] == 'h' ? "/caller" : "/caller2");
    r.stdout_file = out;
    KEXPECT(ktest::run_exec(&r));
    __fput_sync(out);
    KEXPECT_EQ(r.result, 0);
    // The new program wrote; a failed call returned ENOENT (2) to the old.
    KEXPECT_STREQ(ktest::captured.text, name[1] == 'h' ? "hello\n" : "fa");
  }
}

// A process whose second thread executes a program: the leader only takes
// its signals.
struct two_threads {
  ktest::exec_request r;
  s32 leader_pid;
  s32 thread_pid;
};

int leader(void* arg) {
  auto* g = static_cast<two_threads*>(arg);
  task_struct* cur = get_current();
  cur->fs = copy_fs_struct(&init_fs);
  g->leader_pid = cur->pid;
  g->thread_pid = static_cast<s32>(kernel_thread(ktest::exec_thread, &g->r, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM));
  cur->flags &= ~TASK_F_KTHREAD;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!signal_pending(cur)) schedule();
    __set_current_state(TASK_RUNNING);
    siginfo info;
    k_sigaction ka;
    get_signal_to_deliver(&info, &ka, nullptr, nullptr);
  }
}

KTEST(exec, a_thread_that_executes_takes_over_the_process_number_of_its_leader) {
  ktest::exec_env env;
  elf_builder b = hello();
  env.files.add("hello", b.image, b.size);
  ktest::task_accounting before;
  two_threads g = {};
  g.r = request(env, "/hello");
  u32 saved_first = sysctl_sched_child_runs_first;
  sysctl_sched_child_runs_first = 1;
  KEXPECT(kernel_thread(leader, &g, SIGCHLD) > 0);
  sysctl_sched_child_runs_first = saved_first;
  auto gone = [](s32 pid) { return !find_task_by_pid_ns(pid, &init_pid_ns); };
  KEXPECT(sched_test::run_until(
      [&] {
        return __atomic_load_n(&g.r.finished, __ATOMIC_ACQUIRE) && gone(g.leader_pid) && gone(g.thread_pid);
      },
      100000));
  KEXPECT_EQ(g.r.result, 0);
  KEXPECT_EQ(g.r.pid_before, g.thread_pid);
  KEXPECT_EQ(g.r.pid_after, g.leader_pid);
  KEXPECT_STREQ(g.r.seen.comm, "hello");
  // The old leader was released, the new one reaped at its exit.
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(exec, a_program_of_the_user_build_runs_from_a_file) {
  ktest::exec_env env;
  env.files.add("exec_hello", ktest::exec_hello_image, ktest::exec_hello_image_size);
  file* out = env.files.open_capture("out");
  ktest::exec_request r = request(env, "/exec_hello");
  r.stdout_file = out;
  KEXPECT(ktest::run_exec(&r));
  __fput_sync(out);
  KEXPECT_EQ(r.result, 0);
  KEXPECT_STREQ(ktest::captured.text, "hello from a file\n");
}

}  // namespace
}  // namespace zelvo
