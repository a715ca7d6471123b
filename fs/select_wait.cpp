// The waiting side of select and poll: a wait entry on every queue that a
// polled file names, the wake function that marks the caller triggered,
// the sleep that cannot miss a wake-up, and the time-out arithmetic shared
// with epoll.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/hrtimer.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

// One page of further entries, once the inline ones are used up.
struct poll_wait_page {
  poll_wait_page* next;  // the page added before this one
  poll_wait_entry* entry;  // the next free entry
  poll_wait_entry entries[1];
};

namespace {

constexpr size_t POLL_PAGE_SIZE = 4096;

poll_wait_entry* page_end(poll_wait_page* p) {
  return reinterpret_cast<poll_wait_entry*>(reinterpret_cast<char*>(p) + POLL_PAGE_SIZE);
}
bool page_is_full(poll_wait_page* p) { return p->entry + 1 > page_end(p); }

int pollwake(waitqueue_entry* wait, u32 mode, int sync, void* key) {
  poll_wait_entry* entry = container_of(wait, poll_wait_entry, wait);
  if (key && !(key_to_poll(key) & entry->key)) return 0;
  auto* pwq = static_cast<poll_waiters*>(wait->private_);
  // The flag must be visible before the task runs again and tests it.
  smp_mb();
  pwq->triggered = 1;
  waitqueue_entry dummy;
  init_waitqueue_entry(&dummy, pwq->polling_task);
  return default_wake_function(&dummy, mode, sync, key);
}

poll_wait_entry* poll_get_entry(poll_waiters* p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return p->inline_entries + p->inline_index++;
  poll_wait_page* table = p->table;
  if (!table || page_is_full(table)) {
    auto* page = reinterpret_cast<poll_wait_page*>(__get_free_page(GFP_KERNEL));
    if (!page) {
      p->error = -ENOMEM;
      return nullptr;
    }
    page->entry = page->entries;
    page->next = table;
    p->table = page;
    table = page;
  }
  return table->entry++;
}

void __pollwait(file* filp, waitqueue_head* wait_address, poll_table* pt) {
  poll_waiters* pwq = container_of(pt, poll_waiters, pt);
  poll_wait_entry* entry = poll_get_entry(pwq);
  if (!entry) return;
  entry->filp = get_file(filp);
  entry->wait_address = wait_address;
  entry->key = pt->_key;
  entry->wait.flags = 0;
  entry->wait.private_ = pwq;
  entry->wait.func = pollwake;
  INIT_LIST_HEAD(&entry->wait.task_list);
  add_wait_queue(wait_address, &entry->wait);
}

void free_poll_entry(poll_wait_entry* entry) {
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

}  // namespace

void poll_initwait(poll_waiters* pwq) {
  init_poll_funcptr(&pwq->pt, __pollwait);
  pwq->polling_task = get_current();
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->table = nullptr;
  pwq->inline_index = 0;
}

void poll_freewait(poll_waiters* pwq) {
  for (int i = 0; i < pwq->inline_index; i++) free_poll_entry(pwq->inline_entries + i);
  poll_wait_page* p = pwq->table;
  while (p) {
    poll_wait_entry* entry = p->entry;
    while (entry > p->entries) free_poll_entry(--entry);
    poll_wait_page* old = p;
    p = p->next;
    free_page(reinterpret_cast<unsigned long>(old));
  }
}

int poll_schedule_timeout(poll_waiters* pwq, long state, ktime_t* expires, u32 slack) {
  int rc = -EINTR;
  set_current_state(state);
  if (!pwq->triggered) rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  // Clear the flag only after the sleep, so a wake-up between the pass and
  // the sleep is never lost; the barrier orders it before the next pass.
  pwq->triggered = 0;
  smp_mb();
  return rc;
}

u32 select_estimate_accuracy(const timespec* end) {
  task_struct* cur = get_current();
  if (rt_task(cur)) return 0;
  timespec now;
  ktime_get_ts(&now);
  timespec left = timespec_sub(*end, now);
  u64 estimate = 0;
  if (left.tv_sec >= 0) {
    bool niced = PRIO_TO_NICE(cur->static_prio) > 0;
    s64 divisor = niced ? 200 : 1000;
    s32 max_secs = niced ? 20 : 100;
    constexpr u64 max_slack = 100 * NSEC_PER_MSEC;
    if (left.tv_sec > max_secs) {
      estimate = max_slack;
    } else {
      estimate = static_cast<u64>(left.tv_nsec / divisor + left.tv_sec * (NSEC_PER_SEC / divisor));
      if (estimate > max_slack) estimate = max_slack;
    }
  }
  u64 own = static_cast<u32>(cur->timer_slack_ns);
  return static_cast<u32>(estimate > own ? estimate : own);
}

int poll_select_set_timeout(timespec* to, s32 sec, s32 nsec) {
  timespec ts = {sec, nsec};
  if (!timespec_valid(ts)) return -EINVAL;
  if (!sec && !nsec) {
    to->tv_sec = to->tv_nsec = 0;
  } else {
    ktime_get_ts(to);
    *to = timespec_add_safe(*to, ts);
  }
  return 0;
}

int poll_select_copy_remaining(const timespec* end, u32 p, int timeval, int ret) {
  // Time-outs of callers with this personality bit are left as they were.
  constexpr u32 STICKY_TIMEOUTS = 0x04000000;
  if (!p) return ret;
  if (!(get_current()->personality & STICKY_TIMEOUTS)) {
    if (!end->tv_sec && !end->tv_nsec) return ret;
    timespec now;
    ktime_get_ts(&now);
    timespec left = timespec_sub(*end, now);
    if (left.tv_sec < 0) left.tv_sec = left.tv_nsec = 0;
    bool written;
    if (timeval) {
      struct timeval rtv = {left.tv_sec, left.tv_nsec / 1000};
      written = !copy_to_user(p, &rtv, sizeof rtv);
    } else {
      written = !copy_to_user(p, &left, sizeof left);
    }
    if (written) return ret;
  }
  // The caller cannot be told how long is left: a restart would wait the
  // whole time again, so the call is interrupted instead.
  if (ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

}  // namespace zelvo
