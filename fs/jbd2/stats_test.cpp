// The commit statistics of a journal as a program reads them from
// /proc/fs/jbd2/<device>/info: totals kept by every commit, shown as
// averages per transaction.
#include <zelvo/ktest.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>

#include "../ext4/ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::exec_env;
using ktest::ext4_image;
using ktest::program_run;

// Matches text against pattern from the start, where '#' stands for one or
// more digits (the times, which depend on the clock): the text after the
// match, or null.
const char* match(const char* text, const char* pattern) {
  for (; *pattern; ++pattern) {
    if (*pattern != '#') {
      if (*text++ != *pattern) return nullptr;
      continue;
    }
    if (*text < '0' || *text > '9') return nullptr;
    while (*text >= '0' && *text <= '9') ++text;
  }
  return text;
}

// The mount commits the superblock alone (beside the handle that forces
// the commit); each fsync of a new file then commits its inode, directory
// and bitmaps. Nothing waits for a start.
const char* const expected[] = {
    "mount 0\nmount-proc 0\n",
    "1 transactions (1 requested), each up to 255 blocks\n"
    "average: \n  0ms waiting for transaction\n  #ms request delay\n  #ms running transaction\n"
    "  #ms transaction was being locked\n  #ms flushing data (in ordered mode)\n  #ms logging transaction\n"
    "  #us average transaction commit time\n"
    "  2 handles per transaction\n  1 blocks per transaction\n  3 logged blocks per transaction\n",
    "write-fsync 0\nwrite-fsync 0\nwrite-fsync 0\n",
    "4 transactions (4 requested), each up to 255 blocks\n"
    "average: \n  0ms waiting for transaction\n  #ms request delay\n  #ms running transaction\n"
    "  #ms transaction was being locked\n  #ms flushing data (in ordered mode)\n  #ms logging transaction\n"
    "  #us average transaction commit time\n"
    "  # handles per transaction\n  # blocks per transaction\n  # logged blocks per transaction\n",
    "umount-proc 0\numount 0\n",
};

KTEST(jbd2_stats, a_program_reads_the_commit_statistics) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::loaded_disk disk(img.bytes, img.size);
  if (!get_fs_type("proc")) proc_root_init();
  exec_env env;
  ktest::programs_namespace ns(env);
  // The journal lives in inode 8 of the volume on device e4d.
  program_run run(env, "ext4_errors", "240", "ext4", "", "journal", "e4d-8");
  KEXPECT(run.ended);
  const char* at = run.output();
  for (const char* part : expected) {
    const char* next = match(at, part);
    if (!next) {
      KEXPECT_STREQ(at, part);
      return;
    }
    at = next;
  }
  KEXPECT_STREQ(at, "");
}

}  // namespace
}  // namespace zelvo
