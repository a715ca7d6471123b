// Inode writeback: dirty inodes join their backing device's list of dirty
// inodes, oldest at the tail, and passes over that list write each inode's
// pages and then its metadata. The passes run in the task that asks for
// them (sync, syncfs, fsync, writing one inode); the periodic and background
// passes run in each device's flusher thread (fs-writeback_flusher.cpp).
#include <zelvo/backing_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "fs-writeback_internal.h"
#include "inode_internal.h"

namespace zelvo {

namespace {

inode* wb_inode(list_head* link) { return list_entry(link, inode, i_wb_list); }

backing_dev_info* inode_to_bdi(inode* inode) { return inode->i_sb->s_bdi; }

// A device whose dirty inodes are listed: set up (its flusher record points
// back at it) and written back at all.
bdi_writeback* usable_wb(backing_dev_info* bdi) {
  if (!bdi || bdi->wb.bdi != bdi || !bdi_cap_writeback_dirty(bdi)) return nullptr;
  return &bdi->wb;
}

bool time_before32(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }

// Back to the head of b_dirty, keeping the list ordered by age: an inode
// older than the newest one there is made the newest. Under list_lock.
void redirty_tail(inode* ino, bdi_writeback* wb) {
  if (!list_empty(&wb->b_dirty)) {
    inode* newest = wb_inode(wb->b_dirty.next);
    if (time_before32(ino->dirtied_when, newest->dirtied_when)) ino->dirtied_when = jiffies;
  }
  list_move(&ino->i_wb_list, &wb->b_dirty);
}

// Needs another pass: to b_more_io. Under list_lock.
void requeue_io(inode* inode, bdi_writeback* wb) { list_move(&inode->i_wb_list, &wb->b_more_io); }

// Fills b_io: first what needs another pass, then the inodes of b_dirty
// dirtied at or before older_than (all when null), oldest first.
void queue_io(bdi_writeback* wb, const u32* older_than) {
  while (!list_empty(&wb->b_more_io)) list_move(wb->b_more_io.prev, &wb->b_io);
  while (!list_empty(&wb->b_dirty)) {
    inode* oldest = wb_inode(wb->b_dirty.prev);
    if (older_than && time_before32(*older_than, oldest->dirtied_when)) break;
    list_move(&oldest->i_wb_list, &wb->b_io);
  }
}

// Waits until no other writer has the inode. Under i_lock, which is
// released while sleeping.
void inode_wait_for_writeback(inode* inode) {
  while (inode->i_state & I_SYNC) {
    spin_unlock(&inode->i_lock);
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
    spin_lock(&inode->i_lock);
  }
}

// Writes the pages as wbc asks, then the metadata if it was dirty. The
// caller holds I_SYNC.
int __writeback_single_inode(inode* inode, writeback_control* wbc) {
  address_space* mapping = inode->i_mapping;
  int ret = do_writepages(mapping, wbc);
  if (wbc->sync_mode == WB_SYNC_ALL) {
    int err = filemap_fdatawait(mapping);
    if (!ret) ret = err;
  }
  spin_lock(&inode->i_lock);
  u32 dirty = inode->i_state & I_DIRTY;
  inode->i_state &= ~I_DIRTY;
  if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) inode->i_state |= I_DIRTY_PAGES;
  spin_unlock(&inode->i_lock);
  if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && inode->i_sb->s_op->write_inode) {
    int err = inode->i_sb->s_op->write_inode(inode, wbc);
    if (!ret) ret = err;
  }
  return ret;
}

// Ends a writer's hold on the inode and puts it where its state says: off
// the lists when clean, on b_more_io when its chunk ran out with pages
// left, else back on b_dirty.
void writeback_done(inode* inode, writeback_control* wbc) {
  bdi_writeback* wb = usable_wb(inode_to_bdi(inode));
  if (wb) spin_lock(&wb->list_lock);
  spin_lock(&inode->i_lock);
  inode->i_state &= ~I_SYNC;
  if (wb && !(inode->i_state & I_FREEING)) {
    if (!(inode->i_state & I_DIRTY)) {
      list_del_init(&inode->i_wb_list);
    } else if ((inode->i_state & I_DIRTY_PAGES) && wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
      requeue_io(inode, wb);
    } else {
      if (list_empty(&inode->i_wb_list)) inode->dirtied_when = jiffies;
      redirty_tail(inode, wb);
    }
  }
  spin_unlock(&inode->i_lock);
  if (wb) spin_unlock(&wb->list_lock);
}

// One inode, by one writer at a time: a non-integrity writer skips an
// inode another writer has, an integrity writer waits for it.
int writeback_single_inode(inode* inode, writeback_control* wbc) {
  spin_lock(&inode->i_lock);
  if ((inode->i_state & I_SYNC) && wbc->sync_mode != WB_SYNC_ALL) {
    spin_unlock(&inode->i_lock);
    return 0;
  }
  inode_wait_for_writeback(inode);
  inode->i_state |= I_SYNC;
  spin_unlock(&inode->i_lock);
  int ret = __writeback_single_inode(inode, wbc);
  writeback_done(inode, wbc);
  return ret;
}

}  // namespace

namespace {

// Writes the inodes of sb from the tail of b_io, each once, until b_io or
// wbc->nr_to_write runs out. Under list_lock, which is dropped around each
// inode. An inode of another super block ends the pass, unless only sb is
// being written: then it is set aside and keeps its place in b_io.
void writeback_sb_io(super_block* sb, bdi_writeback* wb, writeback_control* wbc, bool only_sb) {
  list_head others;
  INIT_LIST_HEAD(&others);
  while (!list_empty(&wb->b_io) && wbc->nr_to_write > 0) {
    inode* inode = wb_inode(wb->b_io.prev);
    if (inode->i_sb != sb) {
      if (!only_sb) break;
      list_move(&inode->i_wb_list, &others);
      continue;
    }
    spin_lock(&inode->i_lock);
    if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&inode->i_lock);
      redirty_tail(inode, wb);
      continue;
    }
    if ((inode->i_state & I_SYNC) && wbc->sync_mode != WB_SYNC_ALL) {
      spin_unlock(&inode->i_lock);
      requeue_io(inode, wb);
      continue;
    }
    // Off b_io while it is written, so that the pass sees it once.
    list_move(&inode->i_wb_list, &wb->b_dirty);
    __iget(inode);
    spin_unlock(&inode->i_lock);
    spin_unlock(&wb->list_lock);
    long before = wbc->nr_to_write;
    writeback_single_inode(inode, wbc);
    if (wbc->sync_mode == WB_SYNC_ALL) wbc->nr_to_write = before;
    iput(inode);
    cond_resched();
    spin_lock(&wb->list_lock);
  }
  while (!list_empty(&others)) list_move(others.prev, &wb->b_io);
}

}  // namespace

// A pass over the device's dirty inodes of one super block: those dirtied
// at or before older_than (all when null), each written once.
void writeback_sb_inodes(super_block* sb, writeback_control* wbc, const u32* older_than) {
  bdi_writeback* wb = usable_wb(sb->s_bdi);
  if (!wb) return;
  spin_lock(&wb->list_lock);
  queue_io(wb, older_than);
  writeback_sb_io(sb, wb, wbc, true);
  spin_unlock(&wb->list_lock);
}

// A pass over every super block with inodes on b_io, one super block at a
// time, pinned meanwhile. One that cannot be pinned without waiting (busy
// with a mount change, or dying) has its inodes put back on b_dirty.
void __writeback_inodes_wb(bdi_writeback* wb, writeback_control* wbc, const u32* older_than) {
  spin_lock(&wb->list_lock);
  if (list_empty(&wb->b_io)) queue_io(wb, older_than);
  while (!list_empty(&wb->b_io) && wbc->nr_to_write > 0) {
    inode* inode = wb_inode(wb->b_io.prev);
    super_block* sb = inode->i_sb;
    if (!grab_super_passive(sb)) {
      redirty_tail(inode, wb);
      continue;
    }
    if (!(sb->s_flags & MS_RDONLY)) {
      writeback_sb_io(sb, wb, wbc, false);
    } else {
      // Nothing is written to a read-only super block: its inodes wait.
      while (!list_empty(&wb->b_io) && wb_inode(wb->b_io.prev)->i_sb == sb) redirty_tail(wb_inode(wb->b_io.prev), wb);
    }
    spin_unlock(&wb->list_lock);
    drop_super(sb);
    spin_lock(&wb->list_lock);
  }
  spin_unlock(&wb->list_lock);
}

namespace {

// Waits for every page under writeback on the super block. Each inode is
// pinned while the list lock is dropped; references go outside the lock.
void wait_sb_inodes(super_block* sb) {
  inode* old = nullptr;
  spin_lock(&inode_sb_list_lock);
  inode* ino;
  list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
    spin_lock(&ino->i_lock);
    if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || ino->i_mapping->nrpages == 0) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    spin_unlock(&inode_sb_list_lock);
    if (old) iput(old);
    old = ino;
    filemap_fdatawait(ino->i_mapping);
    cond_resched();
    spin_lock(&inode_sb_list_lock);
  }
  spin_unlock(&inode_sb_list_lock);
  if (old) iput(old);
}

writeback_control whole_file_wbc(writeback_sync_modes mode, long nr) {
  writeback_control wbc = {};
  wbc.nr_to_write = nr;
  wbc.range_start = 0;
  wbc.range_end = LLONG_MAX_WB;
  wbc.sync_mode = mode;
  return wbc;
}


}  // namespace

// Marks the inode dirty in the given ways. A first dirtying puts it at the
// head of its device's b_dirty with its age; an inode being written only
// gets the flags (its writer requeues it), and unhashed or dying inodes
// stay off the lists.
namespace {

// With block_dump set: who dirtied which inode, by one of its names.
void block_dump___mark_inode_dirty(inode* inode) {
  if (inode->i_ino == 0 && !strcmp(inode->i_sb->s_id, "bdev")) return;
  dentry* d = d_find_alias(inode);
  const char* name = d ? d->d_name.name : "?";
  printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", get_current()->comm, get_current()->pid,
         static_cast<unsigned long>(inode->i_ino), name, inode->i_sb->s_id);
  if (d) dput(d);
}

}  // namespace

void __mark_inode_dirty(inode* inode, int flags) {
  super_block* sb = inode->i_sb;
  u32 bits = static_cast<u32>(flags) & I_DIRTY;
  if ((bits & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op->dirty_inode) sb->s_op->dirty_inode(inode, flags);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if ((__atomic_load_n(&inode->i_state, __ATOMIC_RELAXED) & bits) == bits) return;
  if (unlikely(block_dump)) block_dump___mark_inode_dirty(inode);
  spin_lock(&inode->i_lock);
  bool was_dirty = inode->i_state & I_DIRTY;
  inode->i_state |= bits;
  bool queue = !was_dirty && !(inode->i_state & (I_SYNC | I_FREEING | I_WILL_FREE)) &&
               (S_ISBLK(inode->i_mode) || !inode_unhashed(inode));
  spin_unlock(&inode->i_lock);
  if (!queue) return;
  backing_dev_info* bdi = inode_to_bdi(inode);
  bdi_writeback* wb = usable_wb(bdi);
  if (!wb) return;
  if (!(bdi->state & (1ul << BDI_REGISTERED))) printk(KERN_WARNING "bdi-%s not registered\n", bdi->name);
  spin_lock(&wb->list_lock);
  bool wakeup = !bdi_has_dirty_io(bdi);
  spin_lock(&inode->i_lock);
  // Still dirty and not taken by a writer meanwhile.
  if ((inode->i_state & I_DIRTY) && !(inode->i_state & (I_SYNC | I_FREEING)) && list_empty(&inode->i_wb_list)) {
    inode->dirtied_when = jiffies;
    list_move(&inode->i_wb_list, &wb->b_dirty);
  } else {
    wakeup = false;
  }
  spin_unlock(&inode->i_lock);
  spin_unlock(&wb->list_lock);
  // The device's first dirty inode: its flusher (or the forker, to start
  // one) comes back after the writeback interval for the periodic pass.
  // Only a registered device has a flusher to wake.
  if (wakeup && bdi->dev) bdi_wakeup_thread_delayed(bdi);
}

void inode_wb_list_del(inode* inode) {
  bdi_writeback* wb = usable_wb(inode_to_bdi(inode));
  if (!wb) {
    list_del_init(&inode->i_wb_list);
    return;
  }
  spin_lock(&wb->list_lock);
  list_del_init(&inode->i_wb_list);
  spin_unlock(&wb->list_lock);
}

int sync_inode(inode* inode, writeback_control* wbc) { return writeback_single_inode(inode, wbc); }

int write_inode_now(inode* inode, int sync) {
  writeback_control wbc = whole_file_wbc(sync ? WB_SYNC_ALL : WB_SYNC_NONE, LONG_MAX_WB);
  if (!bdi_cap_writeback_dirty(inode->i_mapping->bdi)) wbc.nr_to_write = 0;
  return writeback_single_inode(inode, &wbc);
}

int sync_inode_metadata(inode* inode, int wait) {
  writeback_control wbc = whole_file_wbc(wait ? WB_SYNC_ALL : WB_SYNC_NONE, 0);
  return sync_inode(inode, &wbc);
}

void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason) {
  long chunk = nr > static_cast<unsigned long>(LONG_MAX_WB) ? LONG_MAX_WB : static_cast<long>(nr);
  writeback_control wbc = whole_file_wbc(WB_SYNC_NONE, chunk);
  wbc.tagged_writepages = 1;
  u32 now = jiffies;
  writeback_sb_inodes(sb, &wbc, &now);
}

void writeback_inodes_sb(super_block* sb, wb_reason reason) { writeback_inodes_sb_nr(sb, LONG_MAX_WB, reason); }

void sync_inodes_sb(super_block* sb) {
  writeback_control wbc = whole_file_wbc(WB_SYNC_ALL, LONG_MAX_WB);
  u32 now = jiffies;
  writeback_sb_inodes(sb, &wbc, &now);
  wait_sb_inodes(sb);
}

// Starts writeback of the super block's dirty inodes unless its device is
// already writing or a mount change holds the super block; 1 unless busy.
int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason) {
  if (writeback_in_progress(sb->s_bdi)) return 1;
  if (!down_read_trylock(&sb->s_umount)) return 0;
  writeback_inodes_sb_nr(sb, nr, reason);
  up_read(&sb->s_umount);
  return 1;
}

int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason) {
  return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

bool writeback_in_progress(backing_dev_info* bdi) { return __atomic_load_n(&bdi->wb_running, __ATOMIC_RELAXED); }

}  // namespace zelvo
