// Writing to a UBIFS volume from a MIPS program through the real system
// calls: mount, write, ftruncate and fsync, renames and links, unmount and
// a read-only mount that reads it all back.
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/read_write.h>

#include "../ktest_mount.h"
#include "../ktest_user.h"
#include "ktest_ubifs_volume.h"

namespace zelvo::ktest {
namespace {

// Copies user/programs/<name>.c to /<name> of the current root.
bool install_program(const char* name, const char* path) {
  const u8* bytes = nullptr;
  u32 size = 0;
  if (!find_user_image(name, &bytes, &size)) return false;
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

// Runs user/programs/<prog>.c with the volume's name on a volume made
// with the given compressor; the program prints "ok" when all went well.
void run_on_volume(const char* prog, const char* compr) {
  exec_env env;
  ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  ubifs_volume vol(compr, false);
  KASSERT(in_ubi_thread([&] { vol.attach(); }));
  KASSERT(vol.ready());
  {
    // The program mounts in a namespace of its own, rooted in a ramfs.
    mount_ns ns;
    char path[40];
    snprintf(path, sizeof(path), "/%s", prog);
    KASSERT(install_program(prog, path));
    exec_request request = {};
    request.argv[0] = prog;
    request.argv[1] = vol.name;
    request.argc = 2;
    request.root = ns.root;
    request.path = path;
    request.stdout_file = env.files.open_capture("output");
    request.stderr_too = true;
    s32 status = -1;
    bool ended = run_in_thread(
        [&] {
          get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
          long child = kernel_thread(exec_thread, &request, SIGCHLD);
          if (child <= 0) return;
          s32 word = -1;
          if (sys_wait4(static_cast<s32>(child), __user_copy_kaddr(&word), 0, 0) == child) status = word;
        },
        1000000, tick_once);
    __fput_sync(request.stdout_file);
    KEXPECT(ended);
    KEXPECT_EQ(status, 0);
    KEXPECT_STREQ(captured.text ? captured.text : "", "ok\n");
  }
  KEXPECT_EQ(ubifs_assert_failures, asserts);
  KEXPECT(in_ubi_thread([&] { vol.ubi.detach(); }));
}

KTEST(ubifs_journal_user, a_program_writes_renames_links_and_reads_back) { run_on_volume("ubifs_files", "favor_lzo"); }

// Space of files deleted on a full volume is usable at once on the same
// mount (garbage collection and commits make it free).
KTEST(ubifs_journal_user, a_program_fills_the_volume_deletes_half_and_fills_it_again) {
  run_on_volume("ubifs_refill", "none");
}

}  // namespace
}  // namespace zelvo::ktest
