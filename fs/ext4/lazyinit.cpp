// Background zeroing of the inode tables mkfs left unzeroed. One thread,
// "ext4lazyinit", serves every volume mounted with a request: one group at
// a time, pausing between groups so that the work takes only a fraction
// of the device's time (the first group of a volume is timed, and the
// pause is that time times the volume's multiplier). A request ends when
// its volume is done, fails or goes away; the thread ends with the last.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>

namespace zelvo {

struct ext4_li_request {
  super_block* li_volume;
  ext4_sb_info* li_sbi;
  u32 li_next_group;  // next group to look at
  list_head li_link;
  u32 li_next_run;  // jiffies at which the volume is next served
  u32 li_pause;     // jiffies between two groups; 0 until measured
};

struct ext4_li_list {
  u32 li_state;
  list_head li_request_list;
  mutex li_list_mtx;
};

task_struct* ext4_lazyinit_task;

namespace {

constexpr u32 li_state_running = 0x2;
// The spread of the first run of volumes mounted together.
constexpr u32 li_start_spread = 5000;

// Guards creating and ending the list and its thread, and registration;
// taken before li_list_mtx.
mutex ext4_li_mtx;
ext4_li_list* ext4_li_info;

// Unlinks and frees a request; the caller holds li_list_mtx.
void ext4_remove_li_request(ext4_li_request* elr) {
  if (!elr) return;
  list_del(&elr->li_link);
  elr->li_sbi->s_lazyinit_request = nullptr;
  kfree(elr);
}

void ext4_clear_request_list() {
  mutex_lock(&ext4_li_info->li_list_mtx);
  ext4_li_request* elr;
  ext4_li_request* n;
  list_for_each_entry_safe(elr, n, &ext4_li_info->li_request_list, li_link) ext4_remove_li_request(elr);
  mutex_unlock(&ext4_li_info->li_list_mtx);
}

// Zeroes the next group of a volume whose turn has come; non-zero when
// the request is finished (the volume done, or an error).
int ext4_run_li_request(ext4_li_request* elr) {
  super_block* sb = elr->li_volume;
  u32 ngroups = elr->li_sbi->s_groups_count;
  u32 group = elr->li_next_group;
  for (; group < ngroups; ++group) {
    const u8* gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) {
      group = ngroups;
      break;
    }
    if (!(ext4_le16(gd + bg_flags) & bg_inode_zeroed)) break;
  }
  if (group >= ngroups) return 1;
  u32 started = jiffies;
  int ret = ext4_init_inode_table(sb, group, elr->li_pause == 0);
  if (elr->li_pause == 0) elr->li_pause = (static_cast<u32>(jiffies) - started) * elr->li_sbi->s_lazyinit_wait_mult;
  elr->li_next_run = jiffies + elr->li_pause;
  elr->li_next_group = group + 1;
  return ret;
}

// Serves the requests whose time has come; the earliest next run of those
// left, or "never" (the largest offset from now).
u32 ext4_serve_li_requests(ext4_li_list* eli) {
  u32 next_wakeup = jiffies + 0x7FFFFFFFu;
  ext4_li_request* elr;
  ext4_li_request* n;
  list_for_each_entry_safe(elr, n, &eli->li_request_list, li_link) {
    if (time_after_eq(jiffies, elr->li_next_run)) {
      super_block* sb = elr->li_volume;
      sb_start_write(sb);
      int ret = ext4_run_li_request(elr);
      sb_end_write(sb);
      if (ret) {
        ext4_remove_li_request(elr);
        continue;
      }
    }
    if (time_before(elr->li_next_run, next_wakeup)) next_wakeup = elr->li_next_run;
  }
  return next_wakeup;
}

// Ends the thread unless a volume registered meanwhile; true when ended.
bool ext4_lazyinit_may_exit(ext4_li_list* eli) {
  mutex_lock(&ext4_li_mtx);
  mutex_lock(&eli->li_list_mtx);
  if (!list_empty(&eli->li_request_list)) {
    mutex_unlock(&eli->li_list_mtx);
    mutex_unlock(&ext4_li_mtx);
    return false;
  }
  mutex_unlock(&eli->li_list_mtx);
  kfree(ext4_li_info);
  ext4_li_info = nullptr;
  ext4_lazyinit_task = nullptr;
  mutex_unlock(&ext4_li_mtx);
  return true;
}

int ext4_lazyinit_thread(void* arg) {
  auto* eli = static_cast<ext4_li_list*>(arg);
  for (;;) {
    mutex_lock(&eli->li_list_mtx);
    bool empty = list_empty(&eli->li_request_list);
    u32 next_wakeup = empty ? 0 : ext4_serve_li_requests(eli);
    empty = list_empty(&eli->li_request_list);
    mutex_unlock(&eli->li_list_mtx);
    if (!empty) {
      if (time_after_eq(jiffies, next_wakeup)) {
        cond_resched();
        continue;
      }
      schedule_timeout_interruptible(static_cast<s32>(next_wakeup - jiffies));
      if (!kthread_should_stop()) continue;
      ext4_clear_request_list();
    }
    if (ext4_lazyinit_may_exit(eli)) return 0;
  }
}

// Starts the thread on the list record; the caller holds ext4_li_mtx.
int ext4_run_lazyinit_thread() {
  task_struct* t = kthread_run(ext4_lazyinit_thread, ext4_li_info, "ext4lazyinit");
  if (IS_ERR(t)) {
    int err = static_cast<int>(PTR_ERR(t));
    ext4_clear_request_list();
    kfree(ext4_li_info);
    ext4_li_info = nullptr;
    printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", err);
    return err;
  }
  ext4_lazyinit_task = t;
  ext4_li_info->li_state |= li_state_running;
  return 0;
}

}  // namespace

u32 ext4_first_unzeroed_group(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd && !(ext4_le16(gd + bg_flags) & bg_inode_zeroed)) return g;
  }
  return sbi->s_groups_count;
}

int ext4_register_li_request(super_block* sb, u32 first_not_zeroed) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  mutex_lock(&ext4_li_mtx);
  int ret = 0;
  if (sbi->s_lazyinit_request) {
    // A remount: the pace is measured again.
    sbi->s_lazyinit_request->li_pause = 0;
  } else if (first_not_zeroed < sbi->s_groups_count && !(sb->s_flags & MS_RDONLY) &&
             (sbi->s_mount_opt & mount_opt_init_itable)) {
    auto* elr = static_cast<ext4_li_request*>(kzalloc(sizeof(ext4_li_request), GFP_KERNEL));
    if (elr) {
      elr->li_volume = sb;
      elr->li_sbi = sbi;
      elr->li_next_group = first_not_zeroed;
      elr->li_next_run = jiffies + get_random_int() % li_start_spread;
    }
    if (elr && !ext4_li_info) {
      ext4_li_info = static_cast<ext4_li_list*>(kzalloc(sizeof(ext4_li_list), GFP_KERNEL));
      if (ext4_li_info) {
        INIT_LIST_HEAD(&ext4_li_info->li_request_list);
        mutex_init(&ext4_li_info->li_list_mtx);
      }
    }
    if (!elr || !ext4_li_info) {
      kfree(elr);
      ret = -ENOMEM;
    } else {
      mutex_lock(&ext4_li_info->li_list_mtx);
      list_add(&elr->li_link, &ext4_li_info->li_request_list);
      sbi->s_lazyinit_request = elr;
      mutex_unlock(&ext4_li_info->li_list_mtx);
      if (!(ext4_li_info->li_state & li_state_running)) ret = ext4_run_lazyinit_thread();
    }
  }
  mutex_unlock(&ext4_li_mtx);
  return ret;
}

void ext4_unregister_li_request(super_block* sb) {
  mutex_lock(&ext4_li_mtx);
  if (ext4_li_info) {
    mutex_lock(&ext4_li_info->li_list_mtx);
    ext4_remove_li_request(EXT4_SB(sb)->s_lazyinit_request);
    bool idle = list_empty(&ext4_li_info->li_request_list);
    mutex_unlock(&ext4_li_info->li_list_mtx);
    // With the last volume gone the thread has nothing left to zero: it is
    // woken to end now rather than at its next planned run, seconds away,
    // so that it does not outlive the volumes it served. It is alive while
    // it is named here: it clears the name under ext4_li_mtx before it ends.
    if (idle && ext4_lazyinit_task) wake_up_process(ext4_lazyinit_task);
  }
  mutex_unlock(&ext4_li_mtx);
}

}  // namespace zelvo
