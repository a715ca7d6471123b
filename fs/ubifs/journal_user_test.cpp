// Writing to a UBIFS volume from a MIPS program through the real system
// calls: mount, write, ftruncate and fsync, renames and links, unmount and
// a read-only mount that reads it all back; the same on a volume that an
// empty one's first read-write mount formatted.
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/read_write.h>

#include "../ktest_mount.h"
#include "../ktest_user.h"
#include "ktest_ubifs_program.h"
#include "ktest_ubifs_volume.h"

namespace zelvo::ktest {
namespace {

// Runs user/programs/<prog>.c with the attached volume's name; the program
// prints "ok" when all went well.
void run_program(exec_env& env, ubifs_volume& vol, const char* prog) {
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

// Unmaps every LEB of the volume: what a freshly created volume looks like.
bool empty_volume(ubifs_volume& vol) {
  ubi_volume_desc* desc = ubi_open_volume(vol.ubi.ubi_num, 0, OPEN_READWRITE);
  if (IS_ERR(desc)) return false;
  ubi_volume_info vi;
  ubi_get_volume_info(desc, &vi);
  bool ok = true;
  for (int lnum = 0; lnum < vi.size && ok; lnum++) ok = ubi_leb_unmap(desc, lnum) == 0;
  ubi_close_volume(desc);
  return ok;
}

// Whether the LEB properties of the main area add up to the totals the
// master node gave the mount.
bool lprops_match_totals(ubifs_info* c) {
  s64 free = 0, dirty = 0, used = 0;
  int idx_lebs = 0;
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp)) return false;
    free += lp->free;
    dirty += lp->dirty;
    if (lp->flags & LPROPS_INDEX)
      idx_lebs++;
    else
      used += c->leb_size - lp->free - lp->dirty;
  }
  return free == c->lst.total_free && dirty == c->lst.total_dirty && used == c->lst.total_used &&
         idx_lebs == c->lst.idx_lebs;
}

// Runs a program on a volume made with the given compressor.
void run_on_volume(const char* prog, const char* compr) {
  exec_env env;
  ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  ubifs_volume vol(compr, false);
  KASSERT(in_ubi_thread([&] { vol.attach(); }));
  KASSERT(vol.ready());
  run_program(env, vol, prog);
  KEXPECT_EQ(ubifs_assert_failures, asserts);
  KEXPECT(in_ubi_thread([&] { vol.ubi.detach(); }));
}

// An empty volume is refused read-only and formatted by a read-write
// mount; the program's whole round of writes and reads then works on it.
KTEST(ubifs_journal_user, an_empty_volume_is_formatted_by_a_read_write_mount) {
  exec_env env;
  ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  ubifs_volume vol("none", false);
  KASSERT(in_ubi_thread([&] { vol.attach(); }));
  KASSERT(vol.ready());
  bool emptied = false, formatted = false, consistent = false;
  long ro_err = 0;
  KASSERT(in_ubi_thread([&] {
    emptied = empty_volume(vol);
    ro_err = PTR_ERR(vol.mount(MS_RDONLY));
    vfsmount* rw = vol.mount(0);
    if (IS_ERR(rw)) return;
    mntput(rw);
    vfsmount* ro = vol.mount(MS_RDONLY);
    if (IS_ERR(ro)) return;
    formatted = true;
    consistent = lprops_match_totals(ubifs_of(ro->mnt_sb));
    mntput(ro);
  }));
  KASSERT(emptied);
  KEXPECT_EQ(ro_err, -EROFS);
  KASSERT(formatted);
  KEXPECT(consistent);
  // Every mount and commit checks the new file system whole: its index,
  // LEB properties and totals, and its inodes.
  ubifs_dbg = UBIFS_CHK_GEN | UBIFS_CHK_INDEX | UBIFS_CHK_LPROPS | UBIFS_CHK_FS;
  run_program(env, vol, "ubifs_files");
  ubifs_dbg = 0;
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
