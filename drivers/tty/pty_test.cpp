// Pseudo-terminal pairs and the pty file system from a MIPS program: it
// mounts devpts, opens masters through /dev/ptmx and their slaves by path,
// and reports each step; the root is the BusyBox test root (with /proc),
// whether or not BusyBox itself is there.
#include <zelvo/devpts_fs.h>
#include <zelvo/ktest.h>

#include "../../fs/ktest_busybox.h"
#include "../../fs/ktest_user.h"
#include "ktest_tty.h"
#include "pty.h"

namespace zelvo {
namespace {

// Copies user/programs/<name>.c into the test root as /bin/<name>.
bool install_user_program(const char* name) {
  const u8* bytes = nullptr;
  u32 size = 0;
  if (!ktest::find_user_image(name, &bytes, &size)) return false;
  char path[64] = "/bin/";
  strlcat(path, name, sizeof path);
  // Writes copy from the kernel's memory window only.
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

KTEST(pty, pairs_through_ptmx_and_devpts) {
  ktest_tty::tty_tests_up();
  ktest::busybox root;
  KASSERT_EQ(pty_init(), 0);
  KASSERT_EQ(init_devpts_fs(), 0);
  KASSERT(install_user_program("pty_pairs"));
  ktest::busybox::run r(root, "pty_pairs");
  KEXPECT(r.ended);
  KEXPECT_EQ(r.status, 0);
  KEXPECT_STREQ(r.output(),
                "ok mount_with_options\n"
                "ok slave_locked_until_unlocked\n"
                "ok data_both_ways\n"
                "ok slave_line_discipline\n"
                "ok slave_close_hangs_up_master\n"
                "ok last_slave_close_hangs_up_master\n"
                "ok master_close_hangs_up_slave\n"
                "ok pty_limit\n"
                "ok one_instance_and_its_options\n"
                "ok all_pairs_released\n");
  KEXPECT_EQ(pty_count, 0);
}

}  // namespace
}  // namespace zelvo
