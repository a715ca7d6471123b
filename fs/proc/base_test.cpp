// The per-process directories: process directories in the /proc root,
// thread directories, the entry table, the hide levels, links, and what
// happens to open directories and cached dentries when a process exits.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/namei.h>
#include <zelvo/net_namespace.h>
#include <zelvo/open_calls.h>
#include <zelvo/pid_namespace.h>

#include "ktest_pid.h"

namespace zelvo {
namespace {

using ktest::pid_path;
using ktest::proc_child;
using ktest::proc_root_env;

int stat_path(const char* name, kstat* st, bool follow = true) {
  path p;
  int err = kern_path(name, follow ? WALK_FOLLOW : 0, &p);
  if (err) return err;
  err = vfs_getattr(&p, st);
  path_put(&p);
  return err;
}

int lookup_error(const char* name) {
  path p;
  int err = kern_path(name, WALK_FOLLOW, &p);
  if (!err) path_put(&p);
  return err;
}

// Runs body with the caller's subjective identity changed to uid/gid 1000
// without capabilities.
template <typename F>
void as_unprivileged(F body, u32 extra_gid = 0) {
  cred* c = prepare_creds();
  c->uid = c->euid = c->suid = c->fsuid = make_kuid(nullptr, 1000);
  c->gid = c->egid = c->sgid = c->fsgid = make_kgid(nullptr, extra_gid ? extra_gid : 1000);
  c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  body();
  revert_creds(old);
  put_cred(c);
}

KTEST(proc_pid, root_lists_leaders_and_finds_threads_by_lookup) {
  proc_root_env env;
  proc_child child({.with_mm = false, .thread = true});
  s32 pid = child.pid();
  s32 tid = child.thread()->pid;
  char pid_name[16], tid_name[16];
  snprintf(pid_name, sizeof(pid_name), "%d", pid);
  snprintf(tid_name, sizeof(tid_name), "%d", tid);

  file* root = ktest::open_path("/");
  ktest::listing l;
  KEXPECT_EQ(ktest::list_dir(root, &l), 0);
  fput(root);
  KEXPECT(l.has("self"));
  KEXPECT(l.has(pid_name));
  KEXPECT(!(l.has(tid_name)));
  // Fixed nodes come first, processes after them.
  KEXPECT(strstr(l.names, "self") < strstr(l.names, pid_name));

  char path[48];
  snprintf(path, sizeof(path), "/%d/stat", tid);
  KEXPECT_EQ(lookup_error(path), 0);
  snprintf(path, sizeof(path), "/%d/task/%d/stat", pid, tid);
  KEXPECT_EQ(lookup_error(path), 0);
  snprintf(path, sizeof(path), "/%d/task/%d", tid, pid);
  KEXPECT_EQ(lookup_error(path), 0);

  const char* not_numbers[] = {"/01", "/0", "/4294967295", "/4294967296", "/4294967289", "/12a"};
  for (const char* name : not_numbers) KEXPECT_EQ(lookup_error(name), -ENOENT);

  file* task_dir = ktest::open_path(pid_path(pid, "task"));
  ktest::listing tl;
  ktest::list_dir(task_dir, &tl);
  fput(task_dir);
  char expected[48];
  snprintf(expected, sizeof(expected), ". .. %d %d", pid, tid);
  KEXPECT_STREQ(tl.names, expected);

  // A listing refused after the leader resumes with the thread, by its id.
  task_dir = ktest::open_path(pid_path(pid, "task"));
  ktest::listing first, second;
  first.limit = 3;
  ktest::list_dir(task_dir, &first);
  ktest::list_dir(task_dir, &second);
  fput(task_dir);
  KEXPECT_STREQ(second.names, tid_name);

  kstat st;
  KEXPECT_EQ(stat_path("/", &st), 0);
  KEXPECT_EQ(st.nlink, proc_root.nlink + static_cast<u32>(nr_processes()));
  KEXPECT_EQ(stat_path(pid_path(pid, ""), &st), 0);
  KEXPECT_EQ(st.nlink, 7u);
  KEXPECT_EQ(st.mode, S_IFDIR | 0555);
  KEXPECT_EQ(stat_path(pid_path(pid, "task"), &st), 0);
  KEXPECT_EQ(st.nlink, 4u);  // 2 and one per thread
}

KTEST(proc_pid, process_directory_lists_its_table_and_resumes_a_listing) {
  proc_root_env env;
  proc_child child;
  file* dir = ktest::open_path(pid_path(child.pid(), ""));
  ktest::listing l;
  l.limit = 5;
  KEXPECT_EQ(ktest::list_dir(dir, &l), 0);
  KEXPECT_STREQ(l.names, ". .. task fd fdinfo");
  ktest::listing rest;
  ktest::list_dir(dir, &rest);
  fput(dir);
  KEXPECT_STREQ(rest.names,
                "ns net environ auxv status personality limits "
                "comm cmdline stat statm maps mem cwd root exe "
                "mounts mountinfo mountstats clear_refs smaps pagemap wchan oom_score oom_adj "
                "oom_score_adj coredump_filter");
  KEXPECT_EQ(lookup_error(pid_path(child.pid(), "statx")), -ENOENT);
  KEXPECT_EQ(lookup_error(pid_path(child.pid(), "stat/x")), -ENOTDIR);
  kstat st;
  KEXPECT_EQ(stat_path(pid_path(child.pid(), "status"), &st), 0);
  KEXPECT_EQ(st.mode, S_IFREG | 0444);
  KEXPECT_EQ(stat_path(pid_path(child.pid(), "cwd"), &st, false), 0);
  KEXPECT_EQ(st.mode, S_IFLNK | 0777);
}

KTEST(proc_pid, hide_levels_decide_listing_stat_and_entry) {
  proc_root_env env;
  proc_child child;
  char name[16];
  snprintf(name, sizeof(name), "%d", child.pid());
  auto listed = [&] {
    file* root = ktest::open_path("/");
    ktest::listing l;
    ktest::list_dir(root, &l);
    fput(root);
    return l.has(name);
  };
  pid_ns* ns = &init_pid_ns;
  int saved_hide = ns->hide_pid;
  u32 saved_gid = ns->pid_gid;
  struct {
    int hide;
    bool listed;
    int stat_err, enter_err;
  } cases[] = {
      {0, true, 0, 0},
      {1, true, 0, -EPERM},
      {2, false, -ENOENT, -ENOENT},
  };
  for (const auto& c : cases) {
    ns->hide_pid = c.hide;
    as_unprivileged([&] {
      kstat st;
      KEXPECT_EQ(listed(), c.listed);
      KEXPECT_EQ(stat_path(pid_path(child.pid(), ""), &st), c.stat_err);
      KEXPECT_EQ(lookup_error(pid_path(child.pid(), "status")), c.enter_err);
    });
  }
  // Members of the proc group are exempt.
  ns->pid_gid = 4321;
  as_unprivileged([&] { KEXPECT_EQ(lookup_error(pid_path(child.pid(), "status")), 0); }, 4321);
  ns->hide_pid = saved_hide;
  ns->pid_gid = saved_gid;
}

KTEST(proc_pid, links_name_their_targets_for_inspectors_only) {
  proc_root_env env;
  proc_child child;
  char* buf = env.args.buffer(64);
  auto readlink = [&](const char* name, int size) {
    return sys_readlinkat(AT_FDCWD, env.args(name), env.args.addr(buf), size);
  };
  KEXPECT_EQ(readlink(pid_path(child.pid(), "cwd"), 64), 1);
  KEXPECT_EQ(buf[0], '/');
  KEXPECT_EQ(readlink(pid_path(child.pid(), "root"), 64), 1);
  // A kernel thread has no address space and so no executable.
  KEXPECT_EQ(readlink(pid_path(child.pid(), "exe"), 64), -ENOENT);
  as_unprivileged([&] { KEXPECT_EQ(readlink(pid_path(child.pid(), "cwd"), 64), -EACCES); });
  // Following the link walks on from the working directory.
  char through[48];
  snprintf(through, sizeof(through), "/%d/cwd/%d/stat", child.pid(), child.pid());
  KEXPECT_EQ(lookup_error(through), 0);
  // A link made with proc_symlink (as /proc/mounts is) reads back as its
  // target, as ls -l shows it, and a walk through it goes on at the target.
  char target[16];
  int target_len = snprintf(target, sizeof(target), "%d", child.pid());
  KASSERT(proc_symlink("ktest_link", nullptr, target));
  KEXPECT_EQ(readlink("/ktest_link", 64), target_len);
  KEXPECT(!memcmp(buf, target, static_cast<size_t>(target_len)));
  KEXPECT_EQ(lookup_error("/ktest_link/status"), 0);
  remove_proc_entry("ktest_link", nullptr);
}

KTEST(proc_pid, exit_leaves_open_files_failing_and_drops_cached_dentries) {
  proc_root_env env;
  proc_child child;
  s32 pid = child.pid();
  file* status = ktest::open_path(pid_path(pid, "status"));
  file* dir = ktest::open_path(pid_path(pid, ""));
  file* fds = ktest::open_path(pid_path(pid, "fd"));
  KEXPECT(!(IS_ERR(status)));
  ktest::read_text t;
  KEXPECT(ktest::read_all(status, &t) > 0);
  char name[16];
  int len = snprintf(name, sizeof(name), "%d", pid);
  hashed_name qname = make_name(name, static_cast<u32>(len));
  dentry* cached = d_lookup(env.mnt->mnt_root, &qname);
  KEXPECT(cached != nullptr);
  if (cached) dput(cached);

  child.release();
  status->f_pos = 0;
  KEXPECT_EQ(ktest::read_all(status, &t), -ESRCH);
  ktest::listing l;
  KEXPECT_EQ(ktest::list_dir(dir, &l), -ENOENT);
  KEXPECT_EQ(ktest::list_dir(fds, &l), -ENOENT);
  KEXPECT_EQ(lookup_error(pid_path(pid, "status")), -ENOENT);
  // The released task's directory left the dentry cache.
  KEXPECT(d_lookup(env.mnt->mnt_root, &qname) == nullptr);
  fput(status);
  fput(dir);
  fput(fds);
}

// In a task of its own: the test's idle task has no process number.
void self_and_the_namespace_links_body() {
  // A user task, whose last file references are released by its task work.
  ktest::own_files files;
  ktest::kernel_args args;
  char* buf = args.buffer(64);
  auto readlink = [&](const char* name, int size) {
    memset(buf, 0, 64);
    return sys_readlinkat(AT_FDCWD, args(name), args.addr(buf), size);
  };
  char own[16];
  int len = snprintf(own, sizeof(own), "%d", get_current()->tgid);
  KEXPECT_EQ(readlink("/self", 64), len);
  KEXPECT_STREQ(buf, own);
  KEXPECT_EQ(lookup_error("/self/status"), 0);

  u32 inum = 0xF0000123u;
  char expected[32];
  int n = snprintf(expected, sizeof(expected), "mnt:[%u]", inum);
  KEXPECT_EQ(readlink("/self/ns/mnt", 64), n);
  KEXPECT_STREQ(buf, expected);
  KEXPECT_EQ(readlink("/self/ns/mnt", 4), 4);
  KEXPECT_STREQ(buf, "mnt:");
  KEXPECT_EQ(lookup_error("/self/ns/net"), -ENOENT);
  file* ns_dir = ktest::open_path("/self/ns");
  ktest::listing l;
  KEXPECT_EQ(ktest::list_dir(ns_dir, &l), 1);
  fput(ns_dir);
  KEXPECT_STREQ(l.names, ". .. mnt");

  // Opening the link twice gives files on the one namespace inode.
  file* a = ktest::open_path("/self/ns/mnt");
  file* b = ktest::open_path("/self/ns/mnt");
  KEXPECT(!(IS_ERR(a)));
  KEXPECT(!(IS_ERR(b)));
  if (!IS_ERR(a) && !IS_ERR(b)) {
    KEXPECT(file_inode(a) == file_inode(b));
    KEXPECT(proc_ns_inode(file_inode(a)));
    int fd = get_unused_fd_flags(0);
    fd_install(static_cast<u32>(fd), a);
    file* got = proc_ns_fget(static_cast<u32>(fd));
    KEXPECT(got == a);
    if (!IS_ERR(got)) fput(got);
    sys_close(static_cast<u32>(fd));
    fput(b);
  }
  file* plain = ktest::open_path("/self/status");
  int fd = get_unused_fd_flags(0);
  fd_install(static_cast<u32>(fd), plain);
  KEXPECT_EQ(PTR_ERR(proc_ns_fget(static_cast<u32>(fd))), -EINVAL);
  sys_close(static_cast<u32>(fd));
  KEXPECT_EQ(PTR_ERR(proc_ns_fget(999)), -EBADF);
}

KTEST(proc_pid, self_and_the_namespace_links) {
  ktest::tasks_up();
  proc_root_env env;
  // A mount namespace of the test's own, whose references are counted.
  auto* ns = static_cast<mnt_namespace*>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  atomic_set(&ns->count, 1);
  ns->proc_inum = 0xF0000123u;
  mnt_namespace* saved_ns = init_nsproxy.mnt_ns;
  init_nsproxy.mnt_ns = ns;
  u32 saved_flags = get_current()->flags;
  get_current()->flags |= TASK_F_KTHREAD;
  KEXPECT(ktest::run_in_thread(self_and_the_namespace_links_body));
  get_current()->flags = saved_flags;
  init_nsproxy.mnt_ns = saved_ns;
  // The namespace inode is evicted with its last user, dropping its reference.
  KEXPECT_EQ(atomic_read(&ns->count), 1);
  kfree(ns);
}

KTEST(proc_pid, self_is_absent_for_a_task_without_a_process_number) {
  proc_root_env env;
  // The test runs as the idle task, which has no number in the namespace.
  char* buf = env.args.buffer(16);
  KEXPECT_EQ(sys_readlinkat(AT_FDCWD, env.args("/self"), env.args.addr(buf), 16), -ENOENT);
  KEXPECT_EQ(lookup_error("/self/status"), -ENOENT);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// A directory of the test's own in the initial namespace's /proc/net, gone
// with the test.
struct net_proc_mark {
  static constexpr const char* NAME = "zt_mark";
  proc_dir_entry* de = proc_mkdir(NAME, init_net.proc_net);
  ~net_proc_mark() { remove(); }
  void remove() {
    if (de) remove_proc_entry(NAME, init_net.proc_net);
    de = nullptr;
  }
};

// The names /proc/<pid>/net lists; false when it does not open.
bool list_net(s32 pid, ktest::listing* l) {
  file* dir = ktest::open_path(ktest::pid_path(pid, "net"));
  if (IS_ERR(dir)) return false;
  bool listed = ktest::list_dir(dir, l) == 1;
  fput(dir);
  return listed;
}

// What else the namespace's directory holds (the protocols' files, once
// IPv4 is up) depends on the tests run before; a directory of the test's
// own made in it, and gone again, shows that it is the namespace's.
KTEST(proc_pid, net_directory_shows_the_namespace_of_the_process) {
  ktest::proc_root_env env;
  if (!ktest::proc_root_env::find_child_node("net")) proc_net_init();
  ktest::proc_child child;
  net_proc_mark mark;
  KASSERT(mark.de != nullptr);
  ktest::listing l;
  KASSERT(list_net(child.pid(), &l));
  KEXPECT(strncmp(l.names, ". .. ", 5) == 0);
  KEXPECT(l.has("stat"));
  KEXPECT(l.has(mark.NAME));
  kstat st;
  KEXPECT_EQ(stat_path(ktest::pid_path(child.pid(), "net"), &st), 0);
  KEXPECT_EQ(st.nlink, init_net.proc_net->nlink);
  KEXPECT(st.nlink >= 4u);  // ".", "..", stat and the mark
  KEXPECT_EQ(lookup_error(ktest::pid_path(child.pid(), "net/stat")), 0);
  KEXPECT_EQ(lookup_error(ktest::pid_path(child.pid(), "net/zt_mark")), 0);
  KEXPECT_EQ(lookup_error(ktest::pid_path(child.pid(), "net/nothing")), -ENOENT);
  mark.remove();
  KEXPECT_EQ(lookup_error(ktest::pid_path(child.pid(), "net/zt_mark")), -ENOENT);
  ktest::listing after;
  KASSERT(list_net(child.pid(), &after));
  KEXPECT(after.has("stat"));
  KEXPECT(!after.has(mark.NAME));
}

}  // namespace
}  // namespace zelvo
