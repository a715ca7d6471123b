// The status texts of a process and its descriptor directories.
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/seq_file.h>
#include <zelvo/task_work.h>

#include "ktest_pid.h"

namespace zelvo {
namespace {

using ktest::pid_path;
using ktest::proc_child;
using ktest::proc_root_env;
using ktest::read_text;

// The space-separated fields of a stat line, the name in parentheses
// counting as one.
int stat_fields(const char* line, char fields[][24], int max) {
  int n = 0;
  const char* p = line;
  while (*p && *p != '\n' && n < max) {
    const char* end = p;
    if (*p == '(') {
      end = strrchr(p, ')') + 1;
    } else {
      while (*end && *end != ' ' && *end != '\n') ++end;
    }
    size_t len = static_cast<size_t>(end - p);
    if (len > 23) len = 23;
    memcpy(fields[n], p, len);
    fields[n][len] = 0;
    ++n;
    p = *end == ' ' ? end + 1 : end;
  }
  return n;
}

KTEST(proc_array, stat_status_and_statm_of_a_process_with_memory) {
  proc_root_env env;
  proc_child child({.with_mm = true, .thread = false, .comm = "a\\b\nc"});
  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "stat"), &t) > 0);
  char fields[60][24];
  KEXPECT_EQ(stat_fields(t.text, fields, 60), 52);
  char pid[16];
  snprintf(pid, sizeof(pid), "%d", child.pid());
  KEXPECT_STREQ(fields[0], pid);
  KEXPECT_STREQ(fields[1], "(a\\b\nc)");  // unescaped between the parentheses
  KEXPECT_STREQ(fields[2], "D");          // waits uninterruptibly to be released
  KEXPECT_STREQ(fields[19], "1");         // threads
  KEXPECT_STREQ(fields[20], "0");
  char vsize[16];
  snprintf(vsize, sizeof(vsize), "%u", 5 * 4096);
  KEXPECT_STREQ(fields[22], vsize);
  KEXPECT_STREQ(fields[34], "0");  // the wait channel of a single thread
  KEXPECT_EQ(t.text[t.len - 1], '\n');

  KEXPECT(ktest::read_file(pid_path(child.pid(), "status"), &t) > 0);
  KEXPECT(strstr(t.text, "Name:\ta\\\\b\\nc\nState:\tD (disk sleep)\n") == t.text);
  char line[64];
  snprintf(line, sizeof(line), "\nTgid:\t%d\nPid:\t%d\nPPid:\t0\nTracerPid:\t0\n", child.pid(), child.pid());
  KEXPECT(strstr(t.text, line) != nullptr);
  KEXPECT(strstr(t.text, "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t") != nullptr);
  KEXPECT(strstr(t.text, "\nVmSize:\t      20 kB\n") != nullptr);
  KEXPECT(strstr(t.text, "\nVmStk:\t       8 kB\n") != nullptr);
  KEXPECT(strstr(t.text, "\nThreads:\t1\nSigQ:\t0/") != nullptr);
  KEXPECT(strstr(t.text, "\nSigBlk:\t00000000000000000000000000000000\n") != nullptr);
  KEXPECT(strstr(t.text, "\nCapEff:\t0000001fffffffff\n") != nullptr);
  KEXPECT(strstr(t.text, "\nCpus_allowed_list:\t") != nullptr);
  KEXPECT(strstr(t.text, "nonvoluntary_ctxt_switches:\t") != nullptr);

  KEXPECT(ktest::read_file(pid_path(child.pid(), "statm"), &t) > 0);
  KEXPECT_STREQ(t.text, "5 0 0 0 0 5 0\n");
}

KTEST(proc_array, a_thread_without_memory_and_the_process_wait_channel) {
  proc_root_env env;
  proc_child child({.with_mm = false, .thread = true});
  read_text t;
  char fields[60][24];
  KEXPECT(ktest::read_file(pid_path(child.pid(), "stat"), &t) > 0);
  KEXPECT_EQ(stat_fields(t.text, fields, 60), 52);
  KEXPECT_STREQ(fields[19], "2");
  KEXPECT_STREQ(fields[34], "4294967295");  // two threads: no single wait channel
  KEXPECT_STREQ(fields[22], "0");           // no address space: no sizes
  KEXPECT_STREQ(fields[25], "0");
  KEXPECT_STREQ(fields[26], "0");

  char name[48];
  snprintf(name, sizeof(name), "/%d/task/%d/stat", child.pid(), child.thread()->pid);
  KEXPECT(ktest::read_file(name, &t) > 0);
  stat_fields(t.text, fields, 60);
  KEXPECT_STREQ(fields[34], "0");

  KEXPECT(ktest::read_file(pid_path(child.pid(), "status"), &t) > 0);
  KEXPECT(strstr(t.text, "VmSize") == nullptr);
  KEXPECT(strstr(t.text, "\nThreads:\t2\n") != nullptr);
  KEXPECT(ktest::read_file(pid_path(child.pid(), "statm"), &t) > 0);
  KEXPECT_STREQ(t.text, "0 0 0 0 0 0 0\n");
}

KTEST(proc_array, a_zombie_leader_shows_no_memory) {
  proc_root_env env;
  proc_child child({.with_mm = false, .thread = true});
  child.release_leader();
  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "status"), &t) > 0);
  KEXPECT(strstr(t.text, "\nState:\tZ (zombie)\n") != nullptr);
  KEXPECT(strstr(t.text, "VmSize") == nullptr);
  char fields[60][24];
  KEXPECT(ktest::read_file(pid_path(child.pid(), "stat"), &t) > 0);
  stat_fields(t.text, fields, 60);
  KEXPECT_STREQ(fields[2], "Z");
  KEXPECT(ktest::read_file(pid_path(child.pid(), "statm"), &t) > 0);
  KEXPECT_STREQ(t.text, "0 0 0 0 0 0 0\n");
}

KTEST(proc_array, sigsets_print_highest_signals_first) {
  ktest::proc_mnt();
  seq_file m = {};
  char buf[64];
  m.buf = buf;
  m.size = sizeof(buf);
  sigset_t set = {};
  set.sig[0] = 1u | (1u << 8);  // signals 1 and 9
  set.sig[3] = 1u << 31;        // signal 128
  render_sigset_t(&m, "S:\t", &set);
  buf[m.count] = 0;
  KEXPECT_STREQ(buf, "S:\t80000000000000000000000000000101\n");
}

// Descriptors 0 (read), 1 (write) and 5 (read and write, close-on-exec)
// open in the test's own table; a child made afterwards inherits them.
struct test_descriptors {
  ktest::ramfs_mount m;
  u32 cloexec_flags = 0;
  test_descriptors() {
    const u32 modes[] = {FM_READ, FM_WRITE, FM_READ, FM_READ, FM_READ, FM_READ | FM_WRITE};
    for (u32 i = 0; i < 6; ++i) {
      char name[8];
      snprintf(name, sizeof(name), "f%u", i);
      file* f = ktest::open_test_file(m.mnt, name, modes[i]);
      f->f_flags = i == 5 ? O_RDWR : 0;
      int fd = get_unused_fd_flags(i == 5 ? O_CLOEXEC : 0);
      fd_install(static_cast<u32>(fd), f);
    }
    for (u32 fd = 2; fd < 5; ++fd) sys_close(fd);
  }
};

KTEST(proc_array, descriptor_links_and_information) {
  proc_root_env env;
  test_descriptors fds;
  proc_child child;
  file* dir = ktest::open_path(pid_path(child.pid(), "fd"));
  ktest::listing l;
  l.limit = 4;
  KEXPECT_EQ(ktest::list_dir(dir, &l), 0);
  KEXPECT_STREQ(l.names, ". .. 0 1");
  // Resuming after descriptor 1 goes on with the next open one.
  dir->f_pos = 4;
  ktest::listing rest;
  ktest::list_dir(dir, &rest);
  KEXPECT_STREQ(rest.names, "5");
  fput(dir);

  struct {
    const char* name;
    u16 mode;
  } links[] = {{"fd/0", S_IFLNK | 0500}, {"fd/1", S_IFLNK | 0300}, {"fd/5", S_IFLNK | 0700}};
  for (const auto& link : links) {
    kstat st;
    KEXPECT_EQ(vfs_lstat(env.args(pid_path(child.pid(), link.name)), &st), 0);
    KEXPECT_EQ(st.mode, link.mode);
  }
  {
    kstat st;
    KEXPECT_EQ(vfs_lstat(env.args(pid_path(child.pid(), "fd/2")), &st), -ENOENT);
  }
  char* buf = env.args.buffer(32);
  KEXPECT_EQ(sys_readlinkat(AT_FDCWD, env.args(pid_path(child.pid(), "fd/1")), env.args.addr(buf), 32), 3);
  KEXPECT_STREQ(buf, "/f1");

  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "fdinfo/5"), &t) > 0);
  char expected[48];
  snprintf(expected, sizeof(expected), "pos:\t0\nflags:\t0%o\n", O_RDWR | O_CLOEXEC);
  KEXPECT_STREQ(t.text, expected);
  KEXPECT(ktest::read_file(pid_path(child.pid(), "fdinfo/0"), &t) > 0);
  KEXPECT_STREQ(t.text, "pos:\t0\nflags:\t00\n");
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "fdinfo/3"), &t), -ENOENT);
}

KTEST(proc_array, a_closed_descriptor_disappears) {
  proc_root_env env;
  test_descriptors fds;
  proc_child child;
  kstat st;
  KEXPECT_EQ(vfs_lstat(env.args(pid_path(child.pid(), "fd/5")), &st), 0);
  files_struct* files = get_files_struct(child.task());
  __close_fd(files, 5);
  put_files_struct(files);
  task_work_run();
  KEXPECT_EQ(vfs_lstat(env.args(pid_path(child.pid(), "fd/5")), &st), -ENOENT);
  file* dir = ktest::open_path(pid_path(child.pid(), "fd"));
  ktest::listing l;
  ktest::list_dir(dir, &l);
  fput(dir);
  KEXPECT_STREQ(l.names, ". .. 0 1");
}

}  // namespace
}  // namespace zelvo
