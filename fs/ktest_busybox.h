// Test support for Debian's static BusyBox, a userland nobody here wrote:
// a mount namespace rooted in a ramfs that holds it at /bin/busybox with
// links for the applets, /proc mounted, and /tmp; a test runs a command
// line in it as a waited-for child and gets its wait status and output.
//
//   ktest::busybox bb;
//   KASSERT(bb.present());
//   ktest::busybox::run r(bb, "sh", "-c", "echo hello");
//   KEXPECT_EQ(r.status, 0);
//   KEXPECT_STREQ(r.output(), "hello\n");
//
// The program is the file tools/fetch-busybox.sh puts on the host; the
// board hands it over through the test seam.
#pragma once

#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>
#include <asm/signal.h>
#include <zelvo/file.h>
#include <zelvo/pipe.h>
#include <zelvo/read_write.h>

#include "ktest_exec.h"
#include "ktest_mount.h"
#include "ktest_user.h"
#include "proc/internal.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/wait_child.h>

namespace zelvo::ktest {

struct busybox {
  static constexpr const char* PATH = "PATH=/bin";
  exec_env env;
  mount_ns ns;
  bool loaded = false;

  busybox() {
    static const char* const dirs[] = {"/bin", "/proc", "/tmp", "/dev"};
    proc_up();
    signal_setup();  // signal frames save the FP context through its hooks
    int err = ns.mkdirs(dirs);
    if (!err) err = ns.mount("proc", "/proc", "proc", 0);
    if (!err) err = sys_chmod(ns.arg(0, "/tmp"), 01777);
    if (err) {
      printk(KERN_ERR "busybox: no test root (%d)\n", err);
      return;
    }
    loaded = install();
  }
  bool present() const { return loaded; }

  // Copies user/programs/<name>.c into /bin, beside BusyBox.
  bool add_user_program(const char* name) {
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!find_user_image(name, &bytes, &size)) return false;
    char path[64] = "/bin/";
    strlcat(path, name, sizeof path);
    return write_file(path, bytes, size);
  }

  // Copies a file the host has (see zs_ktest_host_program_size) to path.
  static bool add_host_file(const char* name, const char* path) {
    s64 size = zs_ktest_host_program_size(name);
    if (size <= 0) return false;
    u32 n = static_cast<u32>(size);
    auto* bytes = static_cast<u8*>(kmalloc(n, GFP_KERNEL));
    if (!bytes) return false;
    bool ok = zs_ktest_host_program_read(name, 0, bytes, n) == n && write_file(path, bytes, n);
    kfree(bytes);
    return ok;
  }

  // Applet links in /bin, as an installation makes them.
  int link(const char* applet) {
    char name[64] = "/bin/";
    strlcat(name, applet, sizeof name);
    return sys_symlink(ns.arg(1, "busybox"), ns.arg(2, name));
  }

  struct run {
    exec_request request = {};
    char path[64] = "/bin/";
    bool ended = false;
    s32 status = -1;

    // Runs /bin/<program> with PATH=/bin; the clock ticks while it runs.
    template <typename... Args>
    run(busybox& bb, const char* program, Args... args) {
      static_assert(sizeof...(Args) < 7);
      const char* argv[] = {program, args...};
      strlcat(path, program, sizeof path);
      for (const char* a : argv) request.argv[request.argc++] = a;
      request.envp[0] = PATH;
      request.envc = 1;
      request.root = bb.ns.root;
      request.path = path;
      request.stdout_file = bb.env.files.open_capture("output");
      request.stderr_too = true;
      ended = run_in_thread(
          [this] {
            get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
            long child = kernel_thread(exec_thread, &request, SIGCHLD);
            if (child <= 0) return;
            s32 word = -1;
            if (sys_wait4(static_cast<s32>(child), __user_copy_kaddr(&word), 0, 0) == child) status = word;
          },
          1000000, tick_once);
      ended = ended && status != -1;
      __fput_sync(request.stdout_file);
    }
    const char* output() const { return captured.text ? captured.text : ""; }
  };

 private:
  // /proc as start-up sets it up, with the files the tests read.
  static void proc_up() {
    static bool up;
    if (up) return;
    up = true;
    proc_root_init();
    if (!get_fs_type("pipefs")) init_pipe_fs();
    proc_version_init();
    proc_meminfo_init();
    proc_cpuinfo_init();
    proc_uptime_init();
  }

  // Writes an executable file through the file calls; the bytes are copied
  // into kernel memory first, where writes copy from.
  static bool write_file(const char* path, const u8* bytes, u32 size) {
    auto* copy = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!copy) return false;
    memcpy(copy, bytes, size);
    file* f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = !IS_ERR(f);
    if (ok) {
      s64 pos = 0;
      ok = __kernel_write(f, copy, size, &pos) == static_cast<ssize_t>(size);
      __fput_sync(f);
    }
    kfree(copy);
    return ok;
  }

  // Copies the host's BusyBox into /bin/busybox through the file calls.
  bool install() {
    if (zs_ktest_host_program_size("busybox") <= 0) {
      printk(KERN_ERR "no BusyBox on the host: run tools/fetch-busybox.sh (make test does)\n");
      return false;
    }
    bool ok = add_host_file("busybox", "/bin/busybox");
    static const char* const applets[] = {"sh",    "ls",   "cat",  "echo", "wc",  "head", "tr",    "sort",
                                          "mkdir", "rm",   "uname", "ps",  "sleep", "true", "false", "env",
                                          "id",    "date", "mount", "df",  "grep", "sed",  "yes",
                                          "stty",  "tty"};
    for (const char* applet : applets) ok = ok && link(applet) == 0;
    return ok;
  }
};

}  // namespace zelvo::ktest
