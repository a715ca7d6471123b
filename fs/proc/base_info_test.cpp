// The small information files of a process: the argument and environment
// areas, limits, the OOM adjustments, the core-dump filter, the command
// name and the permission rules of the memory-reading ones.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/signal_struct.h>

#include "ktest_pid.h"

namespace zelvo {
namespace {

using ktest::pid_path;
using ktest::proc_child;
using ktest::proc_root_env;
using ktest::read_text;

// Writes text to a file of the process: the write's result.
ssize_t write_file(proc_root_env& env, const char* name, const char* text) {
  file* f = ktest::open_path(name, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  s64 pos = 0;
  ssize_t n = vfs_write(f, env.args(text), strlen(text), &pos);
  fput(f);
  return n;
}

void put_memory(proc_root_env& env, proc_child& child, u32 addr, const char* bytes, size_t len) {
  char* buf = env.args.buffer(len + 1);
  memcpy(buf, bytes, len);
  access_process_vm(child.task(), addr, buf, static_cast<int>(len), 1);
}

KTEST(proc_info, oom_adjustments_convert_between_the_two_scales) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  pid_path adj(child.pid(), "oom_adj"), score_adj(child.pid(), "oom_score_adj");
  struct {
    const char* file;
    const char* written;
    const char* adj_reads;
    const char* score_adj_reads;
  } cases[] = {
      {"oom_adj", "15", "15\n", "1000\n"},
      {"oom_adj", "-17", "-17\n", "-1000\n"},
      {"oom_adj", "8", "7\n", "470\n"},
      {"oom_score_adj", " 0x10\n", "0\n", "16\n"},
      {"oom_score_adj", "-1000", "-17\n", "-1000\n"},
  };
  read_text t;
  for (const auto& c : cases) {
    const char* name = !strcmp(c.file, "oom_adj") ? static_cast<const char*>(adj) : score_adj;
    KEXPECT_EQ(write_file(env, name, c.written), static_cast<ssize_t>(strlen(c.written)));
    ktest::read_file(adj, &t);
    KEXPECT_STREQ(t.text, c.adj_reads);
    ktest::read_file(score_adj, &t);
    KEXPECT_STREQ(t.text, c.score_adj_reads);
  }
  const char* refused[][2] = {{"oom_adj", "16"}, {"oom_adj", "-18"}, {"oom_score_adj", "1001"}, {"oom_score_adj", "x"}};
  for (const auto& r : refused) KEXPECT_EQ(write_file(env, pid_path(child.pid(), r[0]), r[1]), -EINVAL);

  // Lowering below the minimum needs CAP_SYS_RESOURCE.
  cred* c = prepare_creds();
  cap_lower(c->cap_effective, CAP_SYS_RESOURCE);
  const cred* old = override_creds(c);
  KEXPECT_EQ(write_file(env, score_adj, "-1001"), -EINVAL);
  child.task()->signal->oom_score_adj_min = 0;
  KEXPECT_EQ(write_file(env, score_adj, "-5"), -EACCES);
  KEXPECT_EQ(write_file(env, score_adj, "5"), 1);
  revert_creds(old);
  put_cred(c);

  // Without an address space there is nothing to adjust.
  proc_child thread_only;
  KEXPECT_EQ(write_file(env, pid_path(thread_only.pid(), "oom_score_adj"), "1"), -EINVAL);
}

KTEST(proc_info, coredump_filter_sets_the_seven_bits) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  pid_path name(child.pid(), "coredump_filter");
  KEXPECT_EQ(write_file(env, name, "0x7f\n"), 5);
  read_text t;
  ktest::read_file(name, &t);
  KEXPECT_STREQ(t.text, "0000007f\n");
  KEXPECT_EQ(child.mm()->mm_flags & 0x1FC, 0x1FCu);
  KEXPECT_EQ(write_file(env, name, "0101"), 4);  // octal: bits 0 and 6
  ktest::read_file(name, &t);
  KEXPECT_STREQ(t.text, "00000041\n");
  KEXPECT_EQ(write_file(env, name, "x"), -EINVAL);
  proc_child no_mm;
  KEXPECT_EQ(ktest::read_file(pid_path(no_mm.pid(), "coredump_filter"), &t), 0);
}

KTEST(proc_info, cmdline_follows_a_rewritten_argument_area_into_the_environment) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  mm_struct* mm = child.mm();
  read_text t;
  // No argument area yet: empty.
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "cmdline"), &t), 0);

  put_memory(env, child, child.anon,
             "abc"
             "def\0ghi",
             10);
  mm->arg_start = child.anon;
  mm->arg_end = child.anon + 3;
  mm->env_start = child.anon + 3;
  mm->env_end = child.anon + 10;
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "cmdline"), &t), 6);
  KEXPECT_STREQ(t.text, "abcdef");
  // Arguments ending in NUL are shown as they are, NULs included.
  put_memory(env, child, child.anon, "a\0b\0", 4);
  mm->arg_end = child.anon + 4;
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "cmdline"), &t), 4);
  KEXPECT_EQ(memcmp(t.text, "a\0b\0", 4), 0);

  // A 5000-byte area: its first 4096 bytes, in reads of at most 3072.
  char* big = env.args.buffer(5000);
  memset(big, 'z', 5000);
  access_process_vm(child.task(), child.anon, big, 5000, 1);
  mm->arg_end = child.anon + 5000;
  file* f = ktest::open_path(pid_path(child.pid(), "cmdline"));
  char* out = env.args.buffer(8192);
  KEXPECT_EQ(vfs_read(f, env.args.addr(out), 8192, &f->f_pos), 3072);
  KEXPECT_EQ(vfs_read(f, env.args.addr(out), 8192, &f->f_pos), 1024);
  KEXPECT_EQ(vfs_read(f, env.args.addr(out), 8192, &f->f_pos), 0);
  fput(f);
}

KTEST(proc_info, environ_and_auxv_need_read_access) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  mm_struct* mm = child.mm();
  put_memory(env, child, child.anon + 100, "A=1\0B=2\0", 8);
  mm->env_start = child.anon + 100;
  mm->env_end = child.anon + 108;
  mm->saved_auxv[0] = 6;
  mm->saved_auxv[1] = 4096;
  mm->saved_auxv[2] = 0;
  mm->saved_auxv[3] = 0;
  read_text t;
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "environ"), &t), 8);
  KEXPECT_EQ(memcmp(t.text, "A=1\0B=2\0", 8), 0);
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "auxv"), &t), 16);
  KEXPECT_EQ(reinterpret_cast<u32*>(t.text)[1], 4096u);

  cred* c = prepare_creds();
  c->uid = c->euid = c->suid = c->fsuid = make_kuid(nullptr, 1000);
  c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  file* personality = ktest::open_path(pid_path(child.pid(), "personality"));
  const cred* old = override_creds(c);
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "auxv"), &t), -EACCES);
  KEXPECT_EQ(ktest::read_all(personality, &t), -EPERM);
  revert_creds(old);
  put_cred(c);
  personality->f_pos = 0;
  KEXPECT_EQ(ktest::read_all(personality, &t), 9);
  KEXPECT_STREQ(t.text, "00000000\n");
  fput(personality);
}

KTEST(proc_info, limits_show_units_and_unlimited_values) {
  proc_root_env env;
  proc_child child;
  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "limits"), &t) > 0);
  const char* lines[] = {
      "Limit                     Soft Limit           Hard Limit           Units     \n",
      "Max cpu time              unlimited            unlimited            seconds   \n",
      "Max stack size            8388608              unlimited            bytes     \n",
      "Max nice priority         0                    0                    \n",
  };
  for (const char* line : lines) KEXPECT(strstr(t.text, line) != nullptr);
  KEXPECT(strstr(t.text, "Limit") == t.text);
}

KTEST(proc_info, comm_is_written_only_within_the_process) {
  proc_root_env env;
  proc_child child;
  pid_path name(child.pid(), "comm");
  read_text t;
  ktest::read_file(name, &t);
  KEXPECT_STREQ(t.text, "pchild\n");
  KEXPECT_EQ(write_file(env, name, "other"), -EINVAL);
  task_struct* self = get_current();
  char saved[TASK_COMM_LEN];
  memcpy(saved, self->comm, TASK_COMM_LEN);
  // Written as the child's own thread group: the first 15 bytes count.
  signal_struct* saved_signal = self->signal;
  self->signal = child.task()->signal;
  KEXPECT_EQ(write_file(env, name, "abcdefghijklmnopqrst"), 15);
  self->signal = saved_signal;
  ktest::read_file(name, &t);
  KEXPECT_STREQ(t.text, "abcdefghijklmno\n");
  memcpy(self->comm, saved, TASK_COMM_LEN);
}

KTEST(proc_info, wchan_and_oom_score_read_as_numbers) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  read_text t;
  KEXPECT_EQ(ktest::read_file(pid_path(child.pid(), "wchan"), &t), 1);
  KEXPECT_STREQ(t.text, "0");
  KEXPECT(ktest::read_file(pid_path(child.pid(), "oom_score"), &t) > 0);
  KEXPECT_EQ(t.text[t.len - 1], '\n');
}

}  // namespace
}  // namespace zelvo
