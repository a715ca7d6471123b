// Test support for whole MIPS programs of user/programs: a test runs one by
// name as a child process in a ramfs of programs, the way a shell would,
// waits for it and gets its wait status and what it wrote to standard
// output and standard error.
//
//   ktest::exec_env env;
//   ktest::program_run run(env, "pipes", "-v");
//   KEXPECT(run.ended);
//   KEXPECT_EQ(run.status, 0);           // the wait4 status word
//   KEXPECT_STREQ(run.output(), "...");
//
// Every program of user/programs is embedded into the kernel tests; more
// of them (programs that the first one runs) are added with env.files and
// user_program().
#pragma once

#include "ktest_exec.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/wait_child.h>

namespace zelvo::ktest {

// The embedded image of user/programs/<name>.c; false if there is none.
bool find_user_image(const char* name, const u8** bytes, u32* size);

// Installs user/programs/<name>.c at "/<name>" in the programs' ramfs.
inline inode* add_user_program(exec_files& files, const char* name) {
  const u8* bytes = nullptr;
  u32 size = 0;
  if (!find_user_image(name, &bytes, &size)) return nullptr;
  return files.add(name, bytes, size);
}

struct program_run {
  exec_request request = {};
  char path[64] = "/";
  bool ended = false;  // the program ran and was waited for
  s32 status = -1;     // its wait status word
  s32 pid = 0;

  // Runs argv[0] (a program of user/programs, installed if it is not yet)
  // with the given arguments and an empty environment; the test ticks the
  // clock while it waits (with env.round, tick_once unless the test chose
  // another), so programs may sleep. env.prepare, when set, runs first in
  // the thread that starts the program, whose credentials it inherits.
  template <typename... Args>
  program_run(exec_env& env, const char* program, Args... args) {
    const char* argv[] = {program, args...};
    run(env, argv, static_cast<int>(sizeof...(Args)) + 1);
  }

  // What the program wrote to descriptors 1 and 2.
  const char* output() const { return captured.text ? captured.text : ""; }

 private:
  void run(exec_env& env, const char* const* argv, int argc) {
    strlcat(path, argv[0], sizeof path);
    // A program the test image does not carry never runs: the run is
    // reported as not ended rather than as a clean exit.
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!find_user_image(argv[0], &bytes, &size)) return;
    add_user_program(env.files, argv[0]);
    for (int i = 0; i < argc && i < 7; ++i) request.argv[i] = argv[i];
    request.argc = argc < 7 ? argc : 7;
    request.envc = 0;
    request.root = env.files.m.mnt;
    request.path = path;
    request.stdout_file = env.files.open_capture("output");
    request.stderr_too = true;
    ended = run_in_thread(
        [this, &env] {
          // The waiting thread collects its child itself.
          get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
          if (env.prepare) env.prepare();
          long child = kernel_thread(exec_thread, &request, SIGCHLD);
          if (child <= 0) return;
          pid = static_cast<s32>(child);
          s32 word = -1;
          if (sys_wait4(pid, __user_copy_kaddr(&word), 0, 0) == pid) {
            status = word;
            return;
          }
          // The test gave up waiting (run_in_thread's SIGKILL): the program
          // is killed and reaped, so that nothing it does outlives the test.
          flush_signals(get_current());
          kill_pid(find_vpid(pid), SIGKILL, 1);
          sys_wait4(pid, 0, 0, 0);
        },
        1000000, env.round ? env.round : tick_once);
    ended = ended && status != -1;
    __fput_sync(request.stdout_file);
  }
};

// The programs' file system as the root of a mount namespace of its own,
// with tmpfs registered, so that a program can mount on it.
struct programs_namespace {
  mnt_namespace* saved = init_nsproxy.mnt_ns;
  mnt_namespace* ns;
  explicit programs_namespace(exec_env& env) {
    if (!shm_mnt) shmem_init();
    ns = create_mnt_ns(mntget(env.files.m.mnt));
    init_nsproxy.mnt_ns = ns;
  }
  ~programs_namespace() {
    init_nsproxy.mnt_ns = saved;
    put_mnt_ns(ns);
  }
};

}  // namespace zelvo::ktest
