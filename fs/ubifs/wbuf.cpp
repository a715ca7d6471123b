// Write-buffers: each journal head collects its nodes in memory and writes
// them a max_write_size unit at a time; a timer makes sure a partly filled
// buffer reaches the flash within a few seconds.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// A partly filled buffer is flushed between 3 and 5 seconds after its
// first unwritten byte.
constexpr int WBUF_TIMEOUT_SOFTLIMIT = 3;
constexpr int WBUF_TIMEOUT_HARDLIMIT = 5;

// Bytes the buffer can take at offs: up to the next max_write_size
// boundary of the flash, or to the end of the LEB.
int wbuf_capacity(const ubifs_info* c, int offs) {
  if (c->leb_size - offs < c->max_write_size) return c->leb_size - offs;
  if (offs % c->max_write_size) return ubifs_align(offs, c->max_write_size) - offs;
  return c->max_write_size;
}

int min_int(int a, int b) { return a < b ? a : b; }

// Timer context: only flags the buffer and wakes the background thread.
hrtimer_restart wbuf_timer_callback_nolock(hrtimer* timer) {
  ubifs_wbuf* wbuf = container_of(timer, ubifs_wbuf, timer);
  wbuf->need_sync = 1;
  wbuf->c->need_wbuf_sync = 1;
  ubifs_wake_up_bgt(wbuf->c);
  return HRTIMER_NORESTART;
}

void new_wbuf_timer_nolock(ubifs_wbuf* wbuf) {
  if (wbuf->no_timer) return;
  ubifs_assert(!hrtimer_active(&wbuf->timer));
  hrtimer_start_range_ns(&wbuf->timer, wbuf->softlimit, wbuf->delta, HRTIMER_MODE_REL);
}

void cancel_wbuf_timer_nolock(ubifs_wbuf* wbuf) {
  if (wbuf->no_timer) return;
  wbuf->need_sync = 0;
  hrtimer_cancel(&wbuf->timer);
}

// The state every writer may rely on.
void assert_wbuf(const ubifs_wbuf* wbuf) {
  const ubifs_info* c = wbuf->c;
  ubifs_assert(wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt && wbuf->offs >= 0);
  ubifs_assert(wbuf->offs % c->min_io_size == 0 && !(wbuf->offs & 7) && wbuf->offs <= c->leb_size);
  ubifs_assert(wbuf->avail > 0 && wbuf->avail <= wbuf->size);
  ubifs_assert(wbuf->size >= c->min_io_size && wbuf->size <= c->max_write_size);
  ubifs_assert(wbuf->size % c->min_io_size == 0);
  ubifs_assert(mutex_is_locked(const_cast<mutex*>(&wbuf->io_mutex)));
  ubifs_assert(!c->ro_mount && !c->space_fixup);
  if (c->leb_size - wbuf->offs >= c->max_write_size)
    ubifs_assert((wbuf->offs + wbuf->size) % c->max_write_size == 0);
}

// After a full unit went to the flash: an empty buffer at the new offset.
void wbuf_advance(ubifs_wbuf* wbuf, int written) {
  const ubifs_info* c = wbuf->c;
  spin_lock(&wbuf->lock);
  wbuf->offs += written;
  wbuf->size = wbuf->avail = min_int(c->max_write_size, c->leb_size - wbuf->offs);
  wbuf->used = 0;
  wbuf->next_ino = 0;
  spin_unlock(&wbuf->lock);
}

}  // namespace

void ubifs_wake_up_bgt(ubifs_info* c) {
  if (c->bgt && !c->need_bgt) {
    c->need_bgt = 1;
    wake_up_process(c->bgt);
  }
}

int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf) {
  wbuf->buf = static_cast<u8*>(kmalloc(static_cast<size_t>(c->max_write_size), GFP_KERNEL));
  // Every node is at least a header long, so this many inodes can have
  // data in one buffer.
  size_t inodes = static_cast<size_t>(c->max_write_size / UBIFS_CH_SZ + 1);
  wbuf->inodes = static_cast<u32*>(kmalloc(inodes * sizeof(u32), GFP_KERNEL));
  if (!wbuf->buf || !wbuf->inodes) {
    kfree(wbuf->buf);
    kfree(wbuf->inodes);
    wbuf->buf = nullptr;
    wbuf->inodes = nullptr;
    return -ENOMEM;
  }
  wbuf->c = c;
  wbuf->used = 0;
  wbuf->lnum = wbuf->offs = -1;
  // The first unit of a LEB ends where the eraseblock's max_write_size
  // unit does: the LEB starts leb_start bytes into the eraseblock.
  wbuf->size = wbuf->avail = c->max_write_size - (c->leb_start % c->max_write_size);
  wbuf->sync_callback = nullptr;
  wbuf->next_ino = 0;
  wbuf->need_sync = 0;
  mutex_init(&wbuf->io_mutex);
  spin_lock_init(&wbuf->lock);
  hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  wbuf->timer.function = wbuf_timer_callback_nolock;
  wbuf->softlimit = ktime_set(WBUF_TIMEOUT_SOFTLIMIT, 0);
  wbuf->delta = static_cast<u32>((WBUF_TIMEOUT_HARDLIMIT - WBUF_TIMEOUT_SOFTLIMIT) * NSEC_PER_SEC);
  return 0;
}

void ubifs_wbuf_release(ubifs_wbuf* wbuf) {
  if (wbuf->buf) hrtimer_cancel(&wbuf->timer);
  kfree(wbuf->buf);
  kfree(wbuf->inodes);
  wbuf->buf = nullptr;
  wbuf->inodes = nullptr;
}

int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs) {
  const ubifs_info* c = wbuf->c;
  ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && lnum != wbuf->lnum);
  ubifs_assert(offs >= 0 && offs <= c->leb_size);
  ubifs_assert(offs % c->min_io_size == 0 && !(offs & 7));
  ubifs_assert(!wbuf->used);
  spin_lock(&wbuf->lock);
  wbuf->lnum = lnum;
  wbuf->offs = offs;
  wbuf->size = wbuf->avail = wbuf_capacity(c, offs);
  wbuf->used = 0;
  spin_unlock(&wbuf->lock);
  return 0;
}

int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, const void* buf, int len) {
  ubifs_info* c = wbuf->c;
  const u8* node = static_cast<const u8*>(buf);
  int err, written = 0, aligned_len = ubifs_align(len, 8), full_len = len;
  ubifs_assert(len > 0);
  assert_wbuf(wbuf);
  if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
    err = -ENOSPC;
    goto out;
  }
  cancel_wbuf_timer_nolock(wbuf);
  if (c->ro_error) return -EROFS;

  if (aligned_len <= wbuf->avail) {
    // The node fits: it waits in the buffer, which is written once full.
    memcpy(wbuf->buf + wbuf->used, node, static_cast<size_t>(len));
    if (aligned_len == wbuf->avail) {
      err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
      if (err) goto out;
      wbuf_advance(wbuf, wbuf->size);
    } else {
      spin_lock(&wbuf->lock);
      wbuf->avail -= aligned_len;
      wbuf->used += aligned_len;
      spin_unlock(&wbuf->lock);
    }
    goto done;
  }

  // The node crosses the buffer's end: fill up and write the buffer (or
  // write the node's head straight up to the next unit boundary)...
  if (wbuf->used) {
    memcpy(wbuf->buf + wbuf->used, node, static_cast<size_t>(wbuf->avail));
    err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
    if (err) goto out;
    written = wbuf->avail;
    wbuf_advance(wbuf, wbuf->size);
  } else if (wbuf->offs % c->max_write_size) {
    err = ubifs_leb_write(c, wbuf->lnum, node, wbuf->offs, wbuf->size);
    if (err) goto out;
    written = wbuf->size;
    wbuf_advance(wbuf, wbuf->size);
  }
  len -= written;
  aligned_len -= written;
  // ...then whole units straight from the node...
  {
    int n = aligned_len / c->max_write_size * c->max_write_size;
    if (n) {
      err = ubifs_leb_write(c, wbuf->lnum, node + written, wbuf->offs, n);
      if (err) goto out;
      spin_lock(&wbuf->lock);
      wbuf->offs += n;
      spin_unlock(&wbuf->lock);
      aligned_len -= n;
      len -= n;
      written += n;
    }
  }
  // ...and keep the tail.
  spin_lock(&wbuf->lock);
  if (aligned_len) memcpy(wbuf->buf, node + written, static_cast<size_t>(len));
  wbuf->size = min_int(c->max_write_size, c->leb_size - wbuf->offs);
  wbuf->avail = wbuf->size - aligned_len;
  wbuf->used = aligned_len;
  wbuf->next_ino = 0;
  spin_unlock(&wbuf->lock);

done:
  if (wbuf->sync_callback) {
    err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs - wbuf->used, 0);
    if (err) goto out;
  }
  if (wbuf->used) new_wbuf_timer_nolock(wbuf);
  return 0;

out:
  ubifs_err("cannot write %d bytes to LEB %d:%d, error %d", full_len, wbuf->lnum, wbuf->offs, err);
  ubifs_dump_node(c, buf);
  dump_stack();
  return err;
}

int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf) {
  ubifs_info* c = wbuf->c;
  cancel_wbuf_timer_nolock(wbuf);
  if (!wbuf->used || wbuf->lnum == -1) return 0;
  assert_wbuf(wbuf);
  if (c->ro_error) return -EROFS;
  // Only whole min. I/O units are written: the rest is padding, which the
  // scanner steps over.
  int sync_len = ubifs_align(wbuf->used, c->min_io_size);
  int dirt = sync_len - wbuf->used;
  ubifs_pad(c, wbuf->buf + wbuf->used, dirt);
  int err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
  if (err) return err;
  spin_lock(&wbuf->lock);
  wbuf->offs += sync_len;
  wbuf->size = wbuf->avail = wbuf_capacity(c, wbuf->offs);
  wbuf->used = 0;
  wbuf->next_ino = 0;
  spin_unlock(&wbuf->lock);
  if (wbuf->sync_callback) err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
  return err;
}

int ubifs_bg_wbufs_sync(ubifs_info* c) {
  ubifs_assert(!c->ro_mount);
  if (!c->need_wbuf_sync) return 0;
  c->need_wbuf_sync = 0;
  int err = -EROFS;
  if (!c->ro_error) {
    int i;
    for (i = 0; i < c->jhead_cnt; i++) {
      ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
      cond_resched();
      // Whoever holds the mutex is writing to the buffer and deals with it.
      if (mutex_is_locked(&wbuf->io_mutex)) continue;
      mutex_lock(&wbuf->io_mutex);
      err = wbuf->need_sync ? ubifs_wbuf_sync_nolock(wbuf) : 0;
      mutex_unlock(&wbuf->io_mutex);
      if (err) {
        ubifs_err("cannot sync write-buffer, error %d", err);
        ubifs_ro_mode(c, err);
        break;
      }
    }
    if (i == c->jhead_cnt) return 0;
  }
  // No more flushing: the timers would only fire again.
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    mutex_lock(&wbuf->io_mutex);
    cancel_wbuf_timer_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
  }
  return err;
}

void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, u32 inum) {
  if (!wbuf->buf) return;
  spin_lock(&wbuf->lock);
  if (wbuf->used && wbuf->next_ino <= wbuf->c->max_write_size / UBIFS_CH_SZ) wbuf->inodes[wbuf->next_ino++] = inum;
  spin_unlock(&wbuf->lock);
}

int wbuf_has_ino(ubifs_wbuf* wbuf, u32 inum) {
  int ret = 0;
  spin_lock(&wbuf->lock);
  for (int i = 0; i < wbuf->next_ino; i++)
    if (inum == wbuf->inodes[i]) {
      ret = 1;
      break;
    }
  spin_unlock(&wbuf->lock);
  return ret;
}

int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i) {
  // The GC head (0) carries no inode's new data.
  for (int n = 1; n < c->jhead_cnt; n++) {
    ubifs_wbuf* wbuf = &c->jheads[n].wbuf;
    if (!wbuf_has_ino(wbuf, i->i_ino)) continue;
    mutex_lock(&wbuf->io_mutex);
    int err = wbuf_has_ino(wbuf, i->i_ino) ? ubifs_wbuf_sync_nolock(wbuf) : 0;
    mutex_unlock(&wbuf->io_mutex);
    if (err) {
      ubifs_ro_mode(c, err);
      return err;
    }
  }
  return 0;
}

}  // namespace zelvo
