// The page lock and the waits on page bits. The rest of the page cache
// (lookup, insertion, read and write) is built on these.
#include <asm/cacheflush.h>
#include <zelvo/spinlock.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// Sleeping on a page bit is waiting for I/O.
int sleep_on_page(u32*) {
  io_schedule();
  return 0;
}

int sleep_on_page_killable(u32* word) {
  sleep_on_page(word);
  return fatal_signal_pending(get_current()) ? -EINTR : 0;
}

void init_page_wait(wait_bit_queue* wb, page* pg, int bit) {
  wb->key = wait_bit_key{&pg->flags, bit};
  wb->wait.flags = 0;
  wb->wait.private_ = get_current();
  wb->wait.func = wake_bit_function;
  INIT_LIST_HEAD(&wb->wait.task_list);
}

int lock_page_waiting(page* pg, long state, wait_bit_action_t action) {
  wait_bit_queue wb;
  init_page_wait(&wb, pg, PG_locked);
  return __wait_on_bit_lock(page_waitqueue(pg), &wb, action, static_cast<u32>(state));
}

int wait_page_bit(page* pg, int bit, long state, wait_bit_action_t action) {
  wait_bit_queue wb;
  init_page_wait(&wb, pg, bit);
  return __wait_on_bit(page_waitqueue(pg), &wb, action, static_cast<u32>(state));
}

}  // namespace

// The zone of the page hashes the page record's address into its table;
// before the zone's table exists the shared bit-wait table serves.
waitqueue_head* page_waitqueue(page* pg) {
  zone* z = page_zone(pg);
  if (!z->wait_table) return bit_waitqueue(&pg->flags, PG_locked);
  u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(pg));
  return &static_cast<waitqueue_head*>(z->wait_table)[(key * 0x9e370001u) >> (32 - z->wait_table_bits)];
}

void __lock_page(page* pg) { lock_page_waiting(pg, TASK_UNINTERRUPTIBLE, sleep_on_page); }

int __lock_page_killable(page* pg) { return lock_page_waiting(pg, TASK_KILLABLE, sleep_on_page_killable); }

void unlock_page(page* pg) {
  __atomic_fetch_and(&pg->flags, ~(1u << PG_locked), __ATOMIC_SEQ_CST);
  smp_mb__after_atomic();
  __wake_up_bit(page_waitqueue(pg), &pg->flags, PG_locked);
}

void wait_on_page_bit(page* pg, int bit) {
  if (test_page_flag(pg, static_cast<u32>(bit))) wait_page_bit(pg, bit, TASK_UNINTERRUPTIBLE, sleep_on_page);
}

int wait_on_page_bit_killable(page* pg, int bit) {
  if (!test_page_flag(pg, static_cast<u32>(bit))) return 0;
  return wait_page_bit(pg, bit, TASK_KILLABLE, sleep_on_page_killable);
}

int __lock_page_or_retry(page* pg, mm_struct* mm, u32 flags) {
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    // The caller wants mmap_sem kept for a retry without waiting.
    if (flags & FAULT_FLAG_RETRY_NOWAIT) return 0;
    up_read(&mm->mmap_sem);
    if (flags & FAULT_FLAG_KILLABLE) {
      wait_on_page_bit_killable(pg, PG_locked);
    } else {
      wait_on_page_locked(pg);
    }
    return 0;
  }
  if (flags & FAULT_FLAG_KILLABLE) {
    if (lock_page_killable(pg)) {
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    lock_page(pg);
  }
  return 1;
}

void end_page_writeback(page* pg) {
  if (test_page_flag(pg, PG_reclaim)) {
    clear_page_flag(pg, PG_reclaim);
    rotate_reclaimable_page(pg);
  }
  if (!test_clear_page_writeback(pg)) BUG();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  waitqueue_head* q = page_waitqueue(pg);
  if (waitqueue_active(q)) __wake_up_bit(q, &pg->flags, PG_writeback);
}

void add_page_wait_queue(page* pg, waitqueue_entry* waiter) {
  waitqueue_head* q = page_waitqueue(pg);
  u32 flags = spin_lock_irqsave(&q->lock);
  list_add(&waiter->task_list, &q->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
}

void flush_dcache_page(page* pg) {
  if (flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
}

}  // namespace zelvo
