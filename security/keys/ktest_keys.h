// Test support for keys: the key layer as start-up leaves it, worker
// threads, the helper queue and the programs' file system as the root in
// which the user-mode helper finds /sbin/request-key (which the program
// "keys_calls helper" installs).
#pragma once

#include <zelvo/fs_struct.h>
#include <zelvo/idr.h>
#include <zelvo/interrupt.h>
#include <zelvo/key.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/proc_fs.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo {

int key_proc_init();
int request_key_auth_init();

namespace ktest {

// The key layer as start-up leaves it, once.
inline void keys_up() {
  static bool up;
  if (up) return;
  up = true;
  key_init();
  request_key_auth_init();
  proc_root_init();
  key_proc_init();
}

// Kernel threads started before the tests' exception set-up keep the
// boot-time status (bootstrap vectors), which the helpers they start would
// inherit: give them the set-up one.
inline void threads_take_the_exception_setup() {
  constexpr u32 ST0_BEV = 1u << 22;
  read_lock(&tasklist_lock);
  task_struct* leader;
  list_for_each_entry(leader, &init_task.tasks, tasks) {
    task_struct* p = leader;
    do {
      p->thread.cp0_status &= ~ST0_BEV;
      p = next_thread(p);
    } while (p != leader);
  }
  read_unlock(&tasklist_lock);
}

// Whether the request-key helper is still around.
inline bool helpers_alive() {
  bool alive = false;
  read_lock(&tasklist_lock);
  task_struct* p;
  list_for_each_entry(p, &init_task.tasks, tasks) alive |= p->comm[0] && !strcmp(p->comm, "request-key");
  read_unlock(&tasklist_lock);
  return alive;
}

// Worker threads, the helper queue, and the programs' file system as the
// root the helper finds /sbin/request-key in.
struct keys_env {
  ktest::timers_fixture timers;
  ktest::exec_env env;
  path saved_root = init_fs.root, saved_pwd = init_fs.pwd;
  keys_env() {
    ktest::tasks_up();
    idr_init_cache();
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }));
    KASSERT(ktest::run_in_thread([] { usermodehelper_init(); }));
    keys_up();
    env.round = one_ms;
    ktest::add_user_program(env.files, "request_key");
    threads_take_the_exception_setup();
    path root = {env.files.m.mnt, env.files.m.mnt->mnt_root};
    path_get(&root);
    path_get(&root);
    init_fs.root = init_fs.pwd = root;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
  }
  ~keys_env() {
    KEXPECT(ktest::run_in_thread(
        [] {
          for (int i = 0; i < 5000 && helpers_alive(); ++i) schedule_timeout_uninterruptible(1);
        },
        200000, ktest::tick_once));
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    KEXPECT(ktest::run_in_thread([] { destroy_workqueue(khelper_wq); }));
    khelper_wq = nullptr;
    path_put(&init_fs.root);
    path_put(&init_fs.pwd);
    init_fs.root = saved_root;
    init_fs.pwd = saved_pwd;
  }
};

}  // namespace ktest
}  // namespace zelvo
