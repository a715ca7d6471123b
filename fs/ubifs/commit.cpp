// The commit: the changed index and LEB properties go to flash, the master
// node records their new roots and a fresh log starts, so the journal's
// buds can be retired. Commits run in the writer's thread when space runs
// out, or in the mount's background thread when the journal grows past its
// soft limit; that thread also flushes write-buffers whose timers fired.
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

void set_state(ubifs_info* c, int state) {
  spin_lock(&c->cs_lock);
  c->cmt_state = state;
  spin_unlock(&c->cs_lock);
  if (state == COMMIT_RESTING || state == COMMIT_BROKEN) wake_up(&c->cmt_wq);
}

int flush_heads(ubifs_info* c) {
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    if (err) return err;
  }
  return 0;
}

bool lpt_dirty(const ubifs_info* c) { return c->lpt_root && (c->lpt_root->c.flags & 1); }

void fill_master(ubifs_info* c, const zbranch* zroot, int new_ltail_lnum) {
  void* m = c->mst_node;
  put_le64(m, MST_HIGHEST_INUM, c->highest_inum);
  put_le64(m, MST_CMT_NO, c->cmt_no);
  put_le32(m, MST_LOG_LNUM, static_cast<u32>(new_ltail_lnum));
  put_le32(m, MST_ROOT_LNUM, static_cast<u32>(zroot->lnum));
  put_le32(m, MST_ROOT_OFFS, static_cast<u32>(zroot->offs));
  put_le32(m, MST_ROOT_LEN, static_cast<u32>(zroot->len));
  put_le32(m, MST_IHEAD_LNUM, static_cast<u32>(c->ihead_lnum));
  put_le32(m, MST_IHEAD_OFFS, static_cast<u32>(c->ihead_offs));
  put_le64(m, MST_INDEX_SIZE, static_cast<u64>(c->old_idx_sz));
  put_le32(m, MST_LPT_LNUM, static_cast<u32>(c->lpt_lnum));
  put_le32(m, MST_LPT_OFFS, static_cast<u32>(c->lpt_offs));
  put_le32(m, MST_NHEAD_LNUM, static_cast<u32>(c->nhead_lnum));
  put_le32(m, MST_NHEAD_OFFS, static_cast<u32>(c->nhead_offs));
  put_le32(m, MST_LTAB_LNUM, static_cast<u32>(c->ltab_lnum));
  put_le32(m, MST_LTAB_OFFS, static_cast<u32>(c->ltab_offs));
  put_le32(m, MST_LSAVE_LNUM, static_cast<u32>(c->lsave_lnum));
  put_le32(m, MST_LSAVE_OFFS, static_cast<u32>(c->lsave_offs));
  put_le32(m, MST_LSCAN_LNUM, static_cast<u32>(c->lscan_lnum));
  spin_lock(&c->space_stats_lock);
  ubifs_lp_stats lst = c->lst;
  spin_unlock(&c->space_stats_lock);
  put_le32(m, MST_EMPTY_LEBS, static_cast<u32>(lst.empty_lebs));
  put_le32(m, MST_IDX_LEBS, static_cast<u32>(lst.idx_lebs));
  put_le64(m, MST_TOTAL_FREE, static_cast<u64>(lst.total_free));
  put_le64(m, MST_TOTAL_DIRTY, static_cast<u64>(lst.total_dirty));
  put_le64(m, MST_TOTAL_USED, static_cast<u64>(lst.total_used));
  put_le64(m, MST_TOTAL_DEAD, static_cast<u64>(lst.total_dead));
  put_le64(m, MST_TOTAL_DARK, static_cast<u64>(lst.total_dark));
  u32 flags = get_le32(m, MST_FLAGS);
  if (c->no_orphs)
    flags |= UBIFS_MST_NO_ORPHS;
  else
    flags &= ~UBIFS_MST_NO_ORPHS;
  put_le32(m, MST_FLAGS, flags);
}

// The commit itself; entered with commit_sem held for writing.
int do_commit(ubifs_info* c) {
  ubifs_assert(!c->ro_mount);
  int err = 0, new_ltail_lnum = 0, old_ltail_lnum;
  zbranch zroot;
  bool sem_held = true;
  if (c->ro_error) {
    err = -EROFS;
    goto out_up;
  }
  if (!c->mounting && !c->remounting_rw) {
    bool idx_dirty = c->zroot.child && (c->zroot.child->flags & DIRTY_ZNODE);
    if (!idx_dirty && !lpt_dirty(c)) {
      up_write(&c->commit_sem);
      set_state(c, COMMIT_RESTING);
      return 0;
    }
  }
  err = flush_heads(c);
  if (err) goto out_up;
  c->cmt_no++;
  err = ubifs_gc_start_commit(c);
  if (err) goto out_up;
  err = dbg_check_lprops(c);
  if (err) goto out_up;
  err = ubifs_log_start_commit(c, &new_ltail_lnum);
  if (err) goto out_up;
  err = ubifs_tnc_start_commit(c, &zroot);
  if (err) goto out_up;
  err = ubifs_lpt_start_commit(c);
  if (err) goto out_up;
  err = ubifs_orphan_start_commit(c);
  if (err) goto out_up;
  up_write(&c->commit_sem);
  sem_held = false;
  err = ubifs_tnc_end_commit(c);
  if (err) goto out;
  err = ubifs_lpt_end_commit(c);
  if (err) goto out;
  err = ubifs_orphan_end_commit(c);
  if (err) goto out;
  old_ltail_lnum = c->ltail_lnum;
  err = ubifs_log_end_commit(c, new_ltail_lnum);
  if (err) goto out;
  err = dbg_check_old_index(c, &zroot);
  if (err) goto out;
  mutex_lock(&c->mst_mutex);
  fill_master(c, &zroot, new_ltail_lnum);
  err = ubifs_write_master(c);
  mutex_unlock(&c->mst_mutex);
  if (err) goto out;
  err = ubifs_log_post_commit(c, old_ltail_lnum);
  if (err) goto out;
  err = ubifs_gc_end_commit(c);
  if (err) goto out;
  err = ubifs_lpt_post_commit(c);
  if (err) goto out;
  set_state(c, COMMIT_RESTING);
  return 0;
out_up:
  if (sem_held) up_write(&c->commit_sem);
out:
  ubifs_err("commit failed, error %d", err);
  set_state(c, COMMIT_BROKEN);
  ubifs_ro_mode(c, err);
  return err;
}

bool commit_running(ubifs_info* c) {
  spin_lock(&c->cs_lock);
  bool running = c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED;
  spin_unlock(&c->cs_lock);
  return running;
}

void wait_for_commit(ubifs_info* c) {
  wait_event(&c->cmt_wq, [c] { return !commit_running(c); });
}

}  // namespace

void ubifs_commit_required(ubifs_info* c) {
  spin_lock(&c->cs_lock);
  switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND:
      c->cmt_state = COMMIT_REQUIRED;
      break;
    case COMMIT_RUNNING_BACKGROUND:
      c->cmt_state = COMMIT_RUNNING_REQUIRED;
      break;
    default:
      break;
  }
  spin_unlock(&c->cs_lock);
}

void ubifs_request_bg_commit(ubifs_info* c) {
  spin_lock(&c->cs_lock);
  bool wake = c->cmt_state == COMMIT_RESTING;
  if (wake) c->cmt_state = COMMIT_BACKGROUND;
  spin_unlock(&c->cs_lock);
  if (wake) ubifs_wake_up_bgt(c);
}

int ubifs_gc_should_commit(ubifs_info* c) {
  spin_lock(&c->cs_lock);
  int ret = 0;
  if (c->cmt_state == COMMIT_BACKGROUND) {
    c->cmt_state = COMMIT_REQUIRED;
    ret = 1;
  } else if (c->cmt_state == COMMIT_REQUIRED) {
    ret = 1;
  }
  spin_unlock(&c->cs_lock);
  return ret;
}

int ubifs_run_commit(ubifs_info* c) {
  spin_lock(&c->cs_lock);
  if (c->cmt_state == COMMIT_BROKEN) {
    spin_unlock(&c->cs_lock);
    return -EROFS;
  }
  if (c->cmt_state == COMMIT_RUNNING_BACKGROUND) c->cmt_state = COMMIT_RUNNING_REQUIRED;
  if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
    spin_unlock(&c->cs_lock);
    wait_for_commit(c);
    return 0;
  }
  spin_unlock(&c->cs_lock);
  down_write(&c->commit_sem);
  spin_lock(&c->cs_lock);
  if (c->cmt_state == COMMIT_BROKEN) {
    spin_unlock(&c->cs_lock);
    up_write(&c->commit_sem);
    return -EROFS;
  }
  if (c->cmt_state == COMMIT_RUNNING_BACKGROUND) c->cmt_state = COMMIT_RUNNING_REQUIRED;
  if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
    spin_unlock(&c->cs_lock);
    up_write(&c->commit_sem);
    wait_for_commit(c);
    return 0;
  }
  c->cmt_state = COMMIT_RUNNING_REQUIRED;
  spin_unlock(&c->cs_lock);
  return do_commit(c);
}

int ubifs_bg_thread(void* info) {
  auto* c = static_cast<ubifs_info*>(info);
  ubifs_msg("background thread \"%s\" started, PID %d", c->bgt_name, get_current()->pid);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&c->need_bgt, __ATOMIC_ACQUIRE)) {
      if (kthread_should_stop()) break;
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    __atomic_store_n(&c->need_bgt, 0, __ATOMIC_RELEASE);
    int err = ubifs_bg_wbufs_sync(c);
    if (err) ubifs_ro_mode(c, err);
    spin_lock(&c->cs_lock);
    int state = c->cmt_state;
    spin_unlock(&c->cs_lock);
    if (state == COMMIT_BACKGROUND || state == COMMIT_REQUIRED) {
      down_write(&c->commit_sem);
      spin_lock(&c->cs_lock);
      bool run = true;
      if (c->cmt_state == COMMIT_BACKGROUND)
        c->cmt_state = COMMIT_RUNNING_BACKGROUND;
      else if (c->cmt_state == COMMIT_REQUIRED)
        c->cmt_state = COMMIT_RUNNING_REQUIRED;
      else
        run = false;
      spin_unlock(&c->cs_lock);
      if (run)
        do_commit(c);
      else
        up_write(&c->commit_sem);
    }
    cond_resched();
  }
  __set_current_state(TASK_RUNNING);
  ubifs_msg("background thread \"%s\" stops", c->bgt_name);
  return 0;
}

}  // namespace zelvo
