/* The sysfs directory of a mounted ext4 volume as a program sees it:
 * tunables with their defaults, stores of good and bad numbers, the
 * delayed-allocation and write statistics around a write and its fsync,
 * raising an error on request, the feature files, remounts that would
 * change the journal (refused) beside ones that may change options, and
 * the directory going away at unmount.
 *   ext4_sysfs MINOR DEVNAME    mounts the disk of major 8 read-write
 *                               (errors=continue) on /mnt
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_WRONLY 1
#define O_CREAT 0x100
#define ENOENT 2
#define EINVAL 22
#define MS_REMOUNT 32
#define SIZE (64 * 1024)

static unsigned char data[SIZE];
static char path[160];

static const char* at(const char* dir, const char* file) {
  unsigned a = strlen(dir), c = strlen(file);
  memcpy(path, dir, a);
  path[a] = '/';
  memcpy(path + a + 1, file, c + 1);
  return path;
}

static unsigned long long number(const char* file) {
  char buf[32];
  long n = rt_read_text(file, buf, sizeof buf);
  rt_expect(n > 0, file, n);
  unsigned long long v = 0;
  for (const char* p = buf; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (unsigned)(*p - '0');
  return v;
}

static unsigned num(const char* s) {
  unsigned n = 0;
  for (; *s; ++s) n = n * 10 + (unsigned)(*s - '0');
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  rt_sys3(SYS_mknod, (long)"/sdisk", 0060000 | 0600, (long)((8u << 8) | num(argv[1])));
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/sdisk", (long)"/mnt", (long)"ext4", 0, (long)"errors=continue", 0);
  rt_sys3(SYS_unlink, (long)"/sdisk", 0, 0);
  if (r) {
    rt_expect_eq("mount", r, 0);
    return rt_failures;
  }
  char dir[64];
  memcpy(dir, "/sys/fs/ext4/", 13);
  memcpy(dir + 13, argv[2], strlen(argv[2]) + 1);

  static const struct {
    const char* file;
    const char* text;
  } defaults[] = {
      {"inode_readahead_blks", "32\n"}, {"inode_goal", "0\n"},         {"mb_stats", "0\n"},
      {"mb_max_to_scan", "200\n"},      {"mb_min_to_scan", "10\n"},    {"mb_order2_req", "2\n"},
      {"mb_stream_req", "16\n"},        {"max_writeback_mb_bump", "128\n"}, {"extent_max_zeroout_kb", "32\n"},
      {"delayed_allocation_blocks", "0\n"},
  };
  for (unsigned i = 0; i < sizeof defaults / sizeof defaults[0]; ++i)
    rt_expect_text(at(dir, defaults[i].file), defaults[i].text);

  /* Each store in turn: its result and what the file reads after it. */
  static const struct {
    const char* file;
    const char* text;
    long rc;
    const char* after;
  } stores[] = {
      {"inode_readahead_blks", "64\n", 3, "64\n"},
      {"inode_readahead_blks", "48", -EINVAL, "64\n"},
      {"inode_readahead_blks", "0x100", 5, "256\n"},
      {"inode_readahead_blks", "2147483648", -EINVAL, "256\n"},
      {"inode_readahead_blks", "18446744073709551616", -EINVAL, "256\n"},
      {"inode_readahead_blks", "0", 1, "0\n"},
      {"mb_max_to_scan", " 017 \n", 6, "15\n"},
      {"mb_max_to_scan", "12abc", -EINVAL, "15\n"},
      {"mb_max_to_scan", "4294967296", -EINVAL, "15\n"},
      {"mb_max_to_scan", "4294967295", 10, "4294967295\n"},
      /* Past 64 bits: refused, not wrapped to 15. */
      {"mb_max_to_scan", "18446744073709551631", -EINVAL, "4294967295\n"},
      {"mb_max_to_scan", "0x1000000000000000f", -EINVAL, "4294967295\n"},
      {"mb_max_to_scan", "+", -EINVAL, "4294967295\n"},
      {"mb_max_to_scan", " \n", -EINVAL, "4294967295\n"},
      {"mb_group_prealloc", "-1", -EINVAL, 0},
  };
  for (unsigned i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
    rt_expect_eq(stores[i].text, rt_write_text(at(dir, stores[i].file), stores[i].text), stores[i].rc);
    if (stores[i].after) rt_expect_text(at(dir, stores[i].file), stores[i].after);
  }
  /* Read-only statistics refuse writes; the error trigger refuses reads. */
  rt_expect(rt_write_text(at(dir, "session_write_kbytes"), "0\n") < 0, "statistics written", 0);
  char buf[16];
  rt_expect(rt_read_text(at(dir, "trigger_fs_error"), buf, sizeof buf) < 0, "trigger read", 0);

  /* A delayed write holds reservations until fsync allocates it. */
  unsigned long long before = number(at(dir, "session_write_kbytes"));
  for (unsigned i = 0; i < SIZE; ++i) data[i] = (unsigned char)(i * 13 + 1);
  long fd = rt_sys3(SYS_open, (long)"/mnt/delayed", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create", fd);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)data, SIZE), SIZE);
  rt_expect(number(at(dir, "delayed_allocation_blocks")) >= SIZE / 1024, "reserved while delayed", 0);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_text(at(dir, "delayed_allocation_blocks"), "0\n");
  unsigned long long session = number(at(dir, "session_write_kbytes"));
  rt_expect(session >= before + SIZE / 1024, "session counts the write", (long long)session);
  rt_expect(number(at(dir, "lifetime_write_kbytes")) >= session, "lifetime below session", 0);

  /* An empty line raises nothing; text raises an error carrying it. */
  rt_expect_eq("empty trigger", rt_write_text(at(dir, "trigger_fs_error"), "\n"), 1);
  rt_expect_eq("trigger", rt_write_text(at(dir, "trigger_fs_error"), "sysfs says hello\n"), 17);

  static const char* const features[] = {"lazy_itable_init", "batched_discard", "meta_bg_resize"};
  for (unsigned i = 0; i < sizeof features / sizeof features[0]; ++i)
    rt_expect_text(at("/sys/fs/ext4/features", features[i]), "");

  /* The journal and its data mode stay as mounted (ordered); other
   * options may change. */
  static const struct {
    const char* options;
    long rc;
  } remounts[] = {
      {"data=ordered,commit=7", 0},
      {"data=writeback", -EINVAL},
      {"commit=3,data=journal", -EINVAL},
      {"journal_dev=2048", -EINVAL},
      {"nodelalloc,errors=continue", 0},
      {"delalloc", 0},
  };
  for (unsigned i = 0; i < sizeof remounts / sizeof remounts[0]; ++i)
    rt_expect_eq(remounts[i].options,
                 rt_syscall(SYS_mount, (long)"none", (long)"/mnt", (long)"ext4", MS_REMOUNT, (long)remounts[i].options, 0),
                 remounts[i].rc);
  /* Still writable after the refusals. */
  fd = rt_sys3(SYS_open, (long)"/mnt/after-remount", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create after remount", fd);
  rt_expect_eq("write after remount", rt_sys3(SYS_write, fd, (long)data, 4096), 4096);
  rt_sys3(SYS_close, fd, 0, 0);

  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  rt_expect_eq("directory gone", rt_read_text(at(dir, "inode_goal"), buf, sizeof buf), -ENOENT);
  return rt_failures;
}
