// Wear levelling: owns every good PEB not carrying a LEB being written,
// hands out erased PEBs, erases returned ones in the background, moves data
// off PEBs that showed bit flips, and moves long-lived data from little-worn
// PEBs to much-worn free ones so erase counters stay within a threshold.
// Slow work runs as queued works, served by the device's background thread
// or by callers that need a free PEB.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

constexpr int WL_FREE_MAX_DIFF = 2 * UBI_WL_THRESHOLD;
constexpr int WL_MAX_FAILURES = 32;
constexpr int WL_RESERVED_PEBS = UBI_RSVD_PEBS_WL;

void wl_tree_add(ubi_wl_entry* e, rb_root* root) {
  rb_node** p = &root->rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* e1 = rb_entry(parent, ubi_wl_entry, u.rb);
    if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
      p = &(*p)->rb_left;
    else
      p = &(*p)->rb_right;
  }
  rb_link_node(&e->u.rb, parent, p);
  rb_insert_color(&e->u.rb, root);
}

bool in_wl_tree(const ubi_wl_entry* e, const rb_root* root) {
  rb_node* p = root->rb_node;
  while (p) {
    auto* e1 = rb_entry(p, ubi_wl_entry, u.rb);
    if (e->pnum == e1->pnum) return e == e1;
    if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
      p = p->rb_left;
    else
      p = p->rb_right;
  }
  return false;
}

ubi_wl_entry* first_entry(const rb_root* root) { return rb_entry(rb_first(root), ubi_wl_entry, u.rb); }
ubi_wl_entry* last_entry(const rb_root* root) { return rb_entry(rb_last(root), ubi_wl_entry, u.rb); }

void prot_queue_add(ubi_device* ubi, ubi_wl_entry* e) {
  int pq_tail = ubi->pq_head - 1;
  if (pq_tail < 0) pq_tail = UBI_PROT_QUEUE_LEN - 1;
  list_add_tail(&e->u.list, &ubi->pq[pq_tail]);
}

bool in_pq(const ubi_device* ubi, const ubi_wl_entry* e) {
  for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
    const ubi_wl_entry* p;
    list_for_each_entry(p, &ubi->pq[i], u.list) if (p == e) return true;
  }
  return false;
}

// Among entries with counters below lowest + diff, the most worn.
ubi_wl_entry* find_wl_entry(rb_root* root, int diff) {
  ubi_wl_entry* e = first_entry(root);
  int max = e->ec + diff;
  rb_node* p = root->rb_node;
  while (p) {
    auto* e1 = rb_entry(p, ubi_wl_entry, u.rb);
    if (e1->ec >= max) {
      p = p->rb_left;
    } else {
      p = p->rb_right;
      e = e1;
    }
  }
  return e;
}

void serve_prot_queue(ubi_device* ubi) {
  int count;
repeat:
  count = 0;
  spin_lock(&ubi->wl_lock);
  ubi_wl_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &ubi->pq[ubi->pq_head], u.list) {
    list_del(&e->u.list);
    wl_tree_add(e, &ubi->used);
    if (count++ > 32) {
      // Let others take the lock now and then.
      spin_unlock(&ubi->wl_lock);
      cond_resched();
      goto repeat;
    }
  }
  ubi->pq_head += 1;
  if (ubi->pq_head == UBI_PROT_QUEUE_LEN) ubi->pq_head = 0;
  spin_unlock(&ubi->wl_lock);
}

void schedule_ubi_work_locked(ubi_device* ubi, ubi_work* wrk) {
  spin_lock(&ubi->wl_lock);
  list_add_tail(&wrk->list, &ubi->works);
  ubi->works_count += 1;
  if (ubi->thread_enabled && ubi->bgt_thread) wake_up_process(ubi->bgt_thread);
  spin_unlock(&ubi->wl_lock);
}

void schedule_ubi_work(ubi_device* ubi, ubi_work* wrk) {
  down_read(&ubi->work_sem);
  schedule_ubi_work_locked(ubi, wrk);
  up_read(&ubi->work_sem);
}

int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int cancel);
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int cancel);

int schedule_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture) {
  auto* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
  if (!wl_wrk) return -ENOMEM;
  wl_wrk->func = erase_worker;
  wl_wrk->e = e;
  wl_wrk->vol_id = vol_id;
  wl_wrk->lnum = lnum;
  wl_wrk->torture = torture;
  wl_wrk->anchor = 0;
  schedule_ubi_work(ubi, wl_wrk);
  return 0;
}

int do_work(ubi_device* ubi) {
  cond_resched();
  down_read(&ubi->work_sem);
  spin_lock(&ubi->wl_lock);
  if (list_empty(&ubi->works)) {
    spin_unlock(&ubi->wl_lock);
    up_read(&ubi->work_sem);
    return 0;
  }
  auto* wrk = list_entry((&ubi->works)->next, ubi_work, list);
  list_del(&wrk->list);
  ubi->works_count -= 1;
  spin_unlock(&ubi->wl_lock);
  int err = wrk->func(ubi, wrk, 0);
  if (err) ubi_err("work failed with error code %d", err);
  up_read(&ubi->work_sem);
  return err;
}

int ensure_wear_leveling(ubi_device* ubi, int nested) {
  spin_lock(&ubi->wl_lock);
  if (ubi->wl_scheduled) {
    spin_unlock(&ubi->wl_lock);
    return 0;
  }
  if (RB_EMPTY_ROOT(&ubi->scrub)) {
    if (!ubi->used.rb_node || !ubi->free.rb_node) {
      spin_unlock(&ubi->wl_lock);
      return 0;
    }
    ubi_wl_entry* e1 = first_entry(&ubi->used);
    ubi_wl_entry* e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD)) {
      spin_unlock(&ubi->wl_lock);
      return 0;
    }
  }
  ubi->wl_scheduled = 1;
  spin_unlock(&ubi->wl_lock);

  auto* wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
  if (!wrk) {
    spin_lock(&ubi->wl_lock);
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    return -ENOMEM;
  }
  *wrk = {};
  wrk->anchor = 0;
  wrk->func = wear_leveling_worker;
  if (nested)
    schedule_ubi_work_locked(ubi, wrk);
  else
    schedule_ubi_work(ubi, wrk);
  return 0;
}

// Erases the PEB and writes its new counter; 0 or an error.
int sync_erase(ubi_device* ubi, ubi_wl_entry* e, int torture) {
  ec_hdr* h = ubi_zalloc_ec_hdr(ubi);
  if (!h) return -ENOMEM;
  int err = ubi_io_sync_erase(ubi, e->pnum, torture);
  if (err < 0) goto out;
  {
    s64 ec = static_cast<s64>(e->ec) + err;
    if (ec > UBI_MAX_ERASECOUNTER) {
      ubi_err("erase counter overflow at PEB %d, EC %llu", e->pnum, static_cast<unsigned long long>(ec));
      err = -EINVAL;
      goto out;
    }
    h->set_ec(static_cast<u64>(ec));
    err = ubi_io_write_ec_hdr(ubi, e->pnum, h);
    if (err) goto out;
    e->ec = static_cast<int>(ec);
    spin_lock(&ubi->wl_lock);
    if (e->ec > ubi->max_ec) ubi->max_ec = e->ec;
    spin_unlock(&ubi->wl_lock);
  }
out:
  kfree(h);
  return err;
}

// A PEB that failed to erase with -EIO is bad: mark it and take its place
// from the bad-PEB reserve (or the available PEBs).
int retire_bad_peb(ubi_device* ubi, int pnum) {
  int available_consumed = 0;
  spin_lock(&ubi->volumes_lock);
  if (ubi->beb_rsvd_pebs == 0) {
    if (ubi->avail_pebs == 0) {
      spin_unlock(&ubi->volumes_lock);
      ubi_err("no reserved/available physical eraseblocks");
      return -1;
    }
    ubi->avail_pebs -= 1;
    available_consumed = 1;
  }
  spin_unlock(&ubi->volumes_lock);

  ubi_msg("mark PEB %d as bad", pnum);
  if (ubi_io_mark_bad(ubi, pnum)) {
    if (available_consumed) {
      spin_lock(&ubi->volumes_lock);
      ubi->avail_pebs += 1;
      spin_unlock(&ubi->volumes_lock);
    }
    return -1;
  }
  spin_lock(&ubi->volumes_lock);
  if (ubi->beb_rsvd_pebs > 0) {
    if (available_consumed) {
      // The reserve was topped up meanwhile: give the available PEB back.
      ubi->avail_pebs += 1;
      available_consumed = 0;
    }
    ubi->beb_rsvd_pebs -= 1;
  }
  ubi->bad_peb_count += 1;
  ubi->good_peb_count -= 1;
  ubi_calculate_reserved(ubi);
  if (available_consumed)
    ubi_warn("no PEBs in the reserved pool, used an available PEB");
  else if (ubi->beb_rsvd_pebs)
    ubi_msg("%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
  else
    ubi_warn("last PEB from the reserve was used");
  spin_unlock(&ubi->volumes_lock);
  return 0;
}

int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int cancel) {
  ubi_wl_entry* e = wl_wrk->e;
  int pnum = e->pnum, vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum;
  if (cancel) {
    kfree(wl_wrk);
    kmem_cache_free(ubi_wl_entry_slab, e);
    return 0;
  }
  int err = sync_erase(ubi, e, wl_wrk->torture);
  if (!err) {
    kfree(wl_wrk);
    spin_lock(&ubi->wl_lock);
    wl_tree_add(e, &ubi->free);
    ubi->free_count++;
    spin_unlock(&ubi->wl_lock);
    // Most likely the PEB moved because of wear levelling: serve the queue.
    serve_prot_queue(ubi);
    return ensure_wear_leveling(ubi, 1);
  }
  ubi_err("failed to erase PEB %d, error %d", pnum, err);
  if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
    wl_wrk->torture = 0;
    int err1 = schedule_erase(ubi, e, vol_id, lnum, 0);
    kfree(wl_wrk);
    if (err1) {
      kmem_cache_free(ubi_wl_entry_slab, e);
      ubi_ro_mode(ubi);
    }
    return err;
  }
  kfree(wl_wrk);
  kmem_cache_free(ubi_wl_entry_slab, e);
  spin_lock(&ubi->wl_lock);
  ubi->lookuptbl[pnum] = nullptr;
  spin_unlock(&ubi->wl_lock);
  if (err != -EIO) {
    ubi_ro_mode(ubi);
    return err;
  }
  if (!ubi->bad_allowed) {
    ubi_err("bad physical eraseblock %d detected", pnum);
    ubi_ro_mode(ubi);
    return err;
  }
  if (retire_bad_peb(ubi, pnum)) ubi_ro_mode(ubi);
  return err;
}

void wl_entry_destroy(ubi_device* ubi, ubi_wl_entry* e) {
  ubi->lookuptbl[e->pnum] = nullptr;
  kmem_cache_free(ubi_wl_entry_slab, e);
}

int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int cancel) {
  int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
  int vol_id = -1, lnum = -1;
  ubi_wl_entry *e1, *e2;
  kfree(wrk);
  if (cancel) return 0;

  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  if (!vid) return -ENOMEM;

  mutex_lock(&ubi->move_mutex);
  spin_lock(&ubi->wl_lock);
  if (!ubi->free.rb_node || (!ubi->used.rb_node && !ubi->scrub.rb_node)) goto out_cancel;

  if (!ubi->scrub.rb_node) {
    e1 = first_entry(&ubi->used);
    e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD)) goto out_cancel;
    rb_erase(&e1->u.rb, &ubi->used);
  } else {
    scrubbing = 1;
    e1 = first_entry(&ubi->scrub);
    e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    rb_erase(&e1->u.rb, &ubi->scrub);
  }
  rb_erase(&e2->u.rb, &ubi->free);
  ubi->free_count--;
  ubi->move_from = e1;
  ubi->move_to = e2;
  spin_unlock(&ubi->wl_lock);

  err = ubi_io_read_vid_hdr(ubi, e1->pnum, vid, 0);
  if (err && err != UBI_IO_BITFLIPS) {
    if (err == UBI_IO_PEB_EMPTY) {
      // Handed out but not yet written by its user: leave it alone.
      protect = 1;
      goto out_not_moved;
    } else if (err == UBI_IO_PEB_EMPTY_BITFLIPS) {
      scrubbing = 1;
      goto out_not_moved;
    }
    ubi_err("error %d while reading VID header from PEB %d", err, e1->pnum);
    goto out_error;
  }
  vol_id = static_cast<int>(vid->vol_id());
  lnum = static_cast<int>(vid->lnum());

  err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vid);
  if (err) {
    if (err == MOVE_CANCEL_RACE) {
      protect = 1;
      goto out_not_moved;
    }
    if (err == MOVE_RETRY) {
      scrubbing = 1;
      goto out_not_moved;
    }
    if (err == MOVE_TARGET_BITFLIPS || err == MOVE_TARGET_WR_ERR || err == MOVE_TARGET_RD_ERR) {
      torture = 1;
      goto out_not_moved;
    }
    if (err == MOVE_SOURCE_RD_ERR) {
      if (ubi->erroneous_peb_count > ubi->max_erroneous) {
        ubi_err("too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
        goto out_error;
      }
      erroneous = 1;
      goto out_not_moved;
    }
    if (err < 0) goto out_error;
    ubi_assert(0);
  }

  if (scrubbing) ubi_msg("scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
  ubi_free_vid_hdr(ubi, vid);
  vid = nullptr;

  spin_lock(&ubi->wl_lock);
  if (!ubi->move_to_put) {
    wl_tree_add(e2, &ubi->used);
    e2 = nullptr;
  }
  ubi->move_from = ubi->move_to = nullptr;
  ubi->move_to_put = ubi->wl_scheduled = 0;
  spin_unlock(&ubi->wl_lock);

  err = sync_erase(ubi, e1, 0);
  if (err) {
    wl_entry_destroy(ubi, e1);
    if (e2) wl_entry_destroy(ubi, e2);
    goto out_ro;
  }
  spin_lock(&ubi->wl_lock);
  wl_tree_add(e1, &ubi->free);
  ubi->free_count++;
  spin_unlock(&ubi->wl_lock);
  if (e2) {
    // The target was put while we moved to it: erase it as well.
    err = sync_erase(ubi, e2, 0);
    if (err) {
      wl_entry_destroy(ubi, e2);
      goto out_ro;
    }
    spin_lock(&ubi->wl_lock);
    wl_tree_add(e2, &ubi->free);
    ubi->free_count++;
    spin_unlock(&ubi->wl_lock);
  }
  serve_prot_queue(ubi);
  mutex_unlock(&ubi->move_mutex);
  return 0;

out_not_moved:
  spin_lock(&ubi->wl_lock);
  if (protect)
    prot_queue_add(ubi, e1);
  else if (erroneous) {
    wl_tree_add(e1, &ubi->erroneous);
    ubi->erroneous_peb_count += 1;
  } else if (scrubbing)
    wl_tree_add(e1, &ubi->scrub);
  else
    wl_tree_add(e1, &ubi->used);
  ubi->move_from = ubi->move_to = nullptr;
  ubi->move_to_put = ubi->wl_scheduled = 0;
  spin_unlock(&ubi->wl_lock);
  ubi_free_vid_hdr(ubi, vid);
  err = sync_erase(ubi, e2, torture);
  if (err) {
    wl_entry_destroy(ubi, e2);
    goto out_ro;
  }
  spin_lock(&ubi->wl_lock);
  wl_tree_add(e2, &ubi->free);
  ubi->free_count++;
  spin_unlock(&ubi->wl_lock);
  mutex_unlock(&ubi->move_mutex);
  return 0;

out_error:
  if (vol_id != -1)
    ubi_err("error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum, e2->pnum);
  else
    ubi_err("error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
  spin_lock(&ubi->wl_lock);
  ubi->move_from = ubi->move_to = nullptr;
  ubi->move_to_put = ubi->wl_scheduled = 0;
  spin_unlock(&ubi->wl_lock);
  ubi_free_vid_hdr(ubi, vid);
  wl_entry_destroy(ubi, e1);
  wl_entry_destroy(ubi, e2);
out_ro:
  ubi_ro_mode(ubi);
  mutex_unlock(&ubi->move_mutex);
  return err > 0 || err == 0 ? -EIO : err;

out_cancel:
  ubi->wl_scheduled = 0;
  spin_unlock(&ubi->wl_lock);
  mutex_unlock(&ubi->move_mutex);
  ubi_free_vid_hdr(ubi, vid);
  return 0;
}

}  // namespace

int ubi_wl_get_peb(ubi_device* ubi) {
  ubi_wl_entry* e;
retry:
  spin_lock(&ubi->wl_lock);
  if (!ubi->free.rb_node) {
    if (ubi->works_count == 0) {
      ubi_err("no free eraseblocks");
      spin_unlock(&ubi->wl_lock);
      return -ENOSPC;
    }
    spin_unlock(&ubi->wl_lock);
    int err = do_work(ubi);
    if (err) return err;
    goto retry;
  }
  {
    ubi_wl_entry* first = first_entry(&ubi->free);
    ubi_wl_entry* last = last_entry(&ubi->free);
    if (last->ec - first->ec < WL_FREE_MAX_DIFF)
      e = rb_entry(ubi->free.rb_node, ubi_wl_entry, u.rb);
    else
      e = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF / 2);
  }
  rb_erase(&e->u.rb, &ubi->free);
  ubi->free_count--;
  prot_queue_add(ubi, e);
  spin_unlock(&ubi->wl_lock);
  return e->pnum;
}

int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture) {
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
retry:
  spin_lock(&ubi->wl_lock);
  ubi_wl_entry* e = ubi->lookuptbl[pnum];
  if (!e) {
    spin_unlock(&ubi->wl_lock);
    ubi_err("PEB %d not found", pnum);
    ubi_ro_mode(ubi);
    return -ENODEV;
  }
  if (e == ubi->move_from) {
    // Its data are being moved right now: wait for the move to end.
    spin_unlock(&ubi->wl_lock);
    mutex_lock(&ubi->move_mutex);
    mutex_unlock(&ubi->move_mutex);
    goto retry;
  }
  if (e == ubi->move_to) {
    ubi->move_to_put = 1;
    spin_unlock(&ubi->wl_lock);
    return 0;
  }
  if (in_wl_tree(e, &ubi->used)) {
    rb_erase(&e->u.rb, &ubi->used);
  } else if (in_wl_tree(e, &ubi->scrub)) {
    rb_erase(&e->u.rb, &ubi->scrub);
  } else if (in_wl_tree(e, &ubi->erroneous)) {
    rb_erase(&e->u.rb, &ubi->erroneous);
    ubi->erroneous_peb_count -= 1;
    torture = 1;
  } else if (in_pq(ubi, e)) {
    list_del(&e->u.list);
  } else {
    spin_unlock(&ubi->wl_lock);
    ubi_err("PEB %d not found", pnum);
    ubi_ro_mode(ubi);
    return -ENODEV;
  }
  spin_unlock(&ubi->wl_lock);

  int err = schedule_erase(ubi, e, vol_id, lnum, torture);
  if (err) {
    spin_lock(&ubi->wl_lock);
    wl_tree_add(e, &ubi->used);
    spin_unlock(&ubi->wl_lock);
  }
  return err;
}

int ubi_wl_scrub_peb(ubi_device* ubi, int pnum) {
  ubi_msg("schedule PEB %d for scrubbing", pnum);
retry:
  spin_lock(&ubi->wl_lock);
  ubi_wl_entry* e = pnum >= 0 && pnum < ubi->peb_count ? ubi->lookuptbl[pnum] : nullptr;
  if (!e || e == ubi->move_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous)) {
    spin_unlock(&ubi->wl_lock);
    return 0;
  }
  if (e == ubi->move_to) {
    spin_unlock(&ubi->wl_lock);
    yield();
    goto retry;
  }
  if (in_wl_tree(e, &ubi->used)) {
    rb_erase(&e->u.rb, &ubi->used);
  } else if (in_pq(ubi, e)) {
    list_del(&e->u.list);
  } else {
    spin_unlock(&ubi->wl_lock);
    ubi_err("PEB %d not found", pnum);
    ubi_ro_mode(ubi);
    return -ENODEV;
  }
  wl_tree_add(e, &ubi->scrub);
  spin_unlock(&ubi->wl_lock);
  return ensure_wear_leveling(ubi, 0);
}

int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum) {
  int err = 0;
  bool found = true;
  while (found) {
    found = false;
    down_read(&ubi->work_sem);
    spin_lock(&ubi->wl_lock);
    ubi_work *wrk, *tmp;
    list_for_each_entry_safe(wrk, tmp, &ubi->works, list) {
      if ((vol_id == UBI_ALL || wrk->vol_id == vol_id) && (lnum == UBI_ALL || wrk->lnum == lnum)) {
        list_del(&wrk->list);
        ubi->works_count -= 1;
        spin_unlock(&ubi->wl_lock);
        err = wrk->func(ubi, wrk, 0);
        if (err) {
          up_read(&ubi->work_sem);
          return err;
        }
        spin_lock(&ubi->wl_lock);
        found = true;
        break;
      }
    }
    spin_unlock(&ubi->wl_lock);
    up_read(&ubi->work_sem);
  }
  // Wait for works that other tasks are running.
  down_write(&ubi->work_sem);
  up_write(&ubi->work_sem);
  return err;
}

int ubi_thread(void* u) {
  auto* ubi = static_cast<ubi_device*>(u);
  int failures = 0;
  ubi_msg("background thread \"%s\" started, PID %d", ubi->bgt_name, get_current()->pid);
  for (;;) {
    if (kthread_should_stop()) break;
    spin_lock(&ubi->wl_lock);
    if (list_empty(&ubi->works) || ubi->ro_mode || !ubi->thread_enabled) {
      set_current_state(TASK_INTERRUPTIBLE);
      spin_unlock(&ubi->wl_lock);
      if (kthread_should_stop()) {
        __set_current_state(TASK_RUNNING);
        break;
      }
      schedule();
      continue;
    }
    spin_unlock(&ubi->wl_lock);
    int err = do_work(ubi);
    if (err) {
      ubi_err("%s: work failed with error code %d", ubi->bgt_name, err);
      if (failures++ > WL_MAX_FAILURES) {
        ubi_msg("%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
        ubi_ro_mode(ubi);
        ubi->thread_enabled = 0;
        continue;
      }
    } else {
      failures = 0;
    }
    cond_resched();
  }
  return 0;
}

namespace {

void tree_destroy(ubi_device* ubi, rb_root* root) {
  rb_node* rb;
  while ((rb = rb_first(root))) {
    auto* e = rb_entry(rb, ubi_wl_entry, u.rb);
    rb_erase(rb, root);
    wl_entry_destroy(ubi, e);
  }
}

void cancel_pending(ubi_device* ubi) {
  while (!list_empty(&ubi->works)) {
    auto* wrk = list_entry((&ubi->works)->next, ubi_work, list);
    list_del(&wrk->list);
    wrk->func(ubi, wrk, 1);
    ubi->works_count -= 1;
  }
}

void protection_queue_destroy(ubi_device* ubi) {
  for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
    ubi_wl_entry *e, *tmp;
    list_for_each_entry_safe(e, tmp, &ubi->pq[i], u.list) {
      list_del(&e->u.list);
      wl_entry_destroy(ubi, e);
    }
  }
}

ubi_wl_entry* new_entry(ubi_device* ubi, int pnum, int ec) {
  auto* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
  if (!e) return nullptr;
  e->pnum = pnum;
  e->ec = ec;
  ubi->lookuptbl[pnum] = e;
  return e;
}

}  // namespace

int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai) {
  int err = -ENOMEM;
  ubi->used = ubi->erroneous = ubi->free = ubi->scrub = rb_root{};
  ubi->free_count = 0;
  spin_lock_init(&ubi->wl_lock);
  mutex_init(&ubi->move_mutex);
  init_rwsem(&ubi->work_sem);
  ubi->max_ec = ai->max_ec;
  INIT_LIST_HEAD(&ubi->works);
  ubi->works_count = 0;
  snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);

  ubi->lookuptbl = static_cast<ubi_wl_entry**>(
      kzalloc(static_cast<size_t>(ubi->peb_count) * sizeof(ubi_wl_entry*), GFP_KERNEL));
  if (!ubi->lookuptbl) return err;
  for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) INIT_LIST_HEAD(&ubi->pq[i]);
  ubi->pq_head = 0;

  ubi_ainf_peb* aeb;
  list_for_each_entry(aeb, &ai->erase, u.list) {
    cond_resched();
    ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
    if (!e) goto out_free;
    if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0)) {
      wl_entry_destroy(ubi, e);
      goto out_free;
    }
  }
  list_for_each_entry(aeb, &ai->free, u.list) {
    cond_resched();
    ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
    if (!e) goto out_free;
    wl_tree_add(e, &ubi->free);
    ubi->free_count++;
  }
  for (rb_node* rb1 = rb_first(&ai->volumes); rb1; rb1 = rb_next(rb1)) {
    auto* av = rb_entry(rb1, ubi_ainf_volume, rb);
    for (rb_node* rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
      cond_resched();
      aeb = rb_entry(rb2, ubi_ainf_peb, u.rb);
      ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
      if (!e) goto out_free;
      wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
    }
  }

  if (ubi->avail_pebs < WL_RESERVED_PEBS) {
    ubi_err("no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, WL_RESERVED_PEBS);
    if (ubi->corr_peb_count) ubi_err("%d PEBs are corrupted and not used", ubi->corr_peb_count);
    goto out_free;
  }
  ubi->avail_pebs -= WL_RESERVED_PEBS;
  ubi->rsvd_pebs += WL_RESERVED_PEBS;

  err = ensure_wear_leveling(ubi, 0);
  if (err) goto out_free;
  return 0;

out_free:
  cancel_pending(ubi);
  tree_destroy(ubi, &ubi->used);
  tree_destroy(ubi, &ubi->free);
  tree_destroy(ubi, &ubi->scrub);
  kfree(ubi->lookuptbl);
  ubi->lookuptbl = nullptr;
  return err;
}

void ubi_wl_close(ubi_device* ubi) {
  cancel_pending(ubi);
  protection_queue_destroy(ubi);
  tree_destroy(ubi, &ubi->used);
  tree_destroy(ubi, &ubi->erroneous);
  tree_destroy(ubi, &ubi->free);
  tree_destroy(ubi, &ubi->scrub);
  kfree(ubi->lookuptbl);
  ubi->lookuptbl = nullptr;
}

}  // namespace zelvo
