// Wait queues, bit waits and the old sleep-on calls.
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/racy.h>
#include <zelvo/wait.h>

#include <asm/bitops.h>
#include <asm/irqflags.h>

namespace zelvo {

void __init_waitqueue_head(waitqueue_head* q, const char*, void*) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

int default_wake_function(waitqueue_entry* wait, u32 mode, int wake_flags, void*) {
  return try_to_wake_up(static_cast<task_struct*>(wait->private_), mode, wake_flags);
}

int autoremove_wake_function(waitqueue_entry* wait, u32 mode, int wake_flags, void* key) {
  int ret = default_wake_function(wait, mode, wake_flags, key);
  if (ret) list_del_init(&wait->task_list);
  return ret;
}

void add_wait_queue(waitqueue_head* q, waitqueue_entry* wait) {
  wait->flags &= ~WQ_EXCLUSIVE;
  spin_irqsave_guard guard(&q->lock);
  list_add(&wait->task_list, &q->task_list);
}

void add_wait_queue_exclusive(waitqueue_head* q, waitqueue_entry* wait) {
  wait->flags |= WQ_EXCLUSIVE;
  spin_irqsave_guard guard(&q->lock);
  list_add_tail(&wait->task_list, &q->task_list);
}

void remove_wait_queue(waitqueue_head* q, waitqueue_entry* wait) {
  spin_irqsave_guard guard(&q->lock);
  list_del(&wait->task_list);
}

void prepare_to_wait(waitqueue_head* q, waitqueue_entry* wait, long state) {
  // The entry may still be queued from the last round, where a waker reads
  // its flags under the queue's lock: they change under it too.
  spin_irqsave_guard guard(&q->lock);
  wait->flags &= ~WQ_EXCLUSIVE;
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
  set_current_state(state);
}

void prepare_to_wait_exclusive(waitqueue_head* q, waitqueue_entry* wait, long state) {
  spin_irqsave_guard guard(&q->lock);
  wait->flags |= WQ_EXCLUSIVE;
  if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
  set_current_state(state);
}

namespace {

// Whether a wake-up on another CPU is done unlinking entry: its list_del_init
// points the entry's next link back at it first and its prev link last, and
// the entry (usually in the waiter's frame) may go only after both.
bool wake_up_unlinked(const list_head* entry) {
  return racy_read(entry->next) == entry && racy_read(entry->prev) == entry;
}

}  // namespace

void finish_wait(waitqueue_head* q, waitqueue_entry* wait) {
  __set_current_state(TASK_RUNNING);
  // Usually a wake-up unlinked the entry already and no lock is needed.
  if (wake_up_unlinked(&wait->task_list)) return;
  spin_irqsave_guard guard(&q->lock);
  list_del_init(&wait->task_list);
}

void abort_exclusive_wait(waitqueue_head* q, waitqueue_entry* wait, u32 mode, void* key) {
  __set_current_state(TASK_RUNNING);
  spin_irqsave_guard guard(&q->lock);
  if (!list_empty(&wait->task_list)) {
    list_del_init(&wait->task_list);
  } else if (waitqueue_active(q)) {
    // A wake-up took this entry off and may have chosen this waiter: pass
    // it on to the next one.
    __wake_up_locked_key(q, mode, key);
  }
}

static void __wake_up_common(waitqueue_head* q, u32 mode, int nr_exclusive, int wake_flags, void* key) {
  list_head* pos = q->task_list.next;
  while (pos != &q->task_list) {
    // The wake function may unlink or free the entry.
    list_head* next = pos->next;
    waitqueue_entry* curr = list_entry(pos, waitqueue_entry, task_list);
    u32 flags = curr->flags;
    if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_EXCLUSIVE) && !--nr_exclusive) break;
    pos = next;
  }
}

void __wake_up(waitqueue_head* q, u32 mode, int nr_exclusive, void* key) {
  spin_irqsave_guard guard(&q->lock);
  __wake_up_common(q, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(waitqueue_head* q, u32 mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }

void __wake_up_locked_key(waitqueue_head* q, u32 mode, void* key) { __wake_up_common(q, mode, 1, 0, key); }

void __wake_up_sync_key(waitqueue_head* q, u32 mode, int nr_exclusive, void* key) {
  if (!q) return;
  spin_irqsave_guard guard(&q->lock);
  __wake_up_common(q, mode, nr_exclusive, nr_exclusive ? WAKE_F_SYNC : 0, key);
}

void __wake_up_sync(waitqueue_head* q, u32 mode, int nr_exclusive) {
  __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

// ---- Bit waits ----

namespace {

// Until the memory manager allocates its zones' wait tables, and for words
// outside RAM, bit waits hash into this table.
constexpr u32 fallback_table_bits = 8;
waitqueue_head fallback_table[1u << fallback_table_bits];
bool fallback_ready;

waitqueue_head* hashed_queue(waitqueue_head* table, u32 bits, u32* word, int bit) {
  u32 val = (static_cast<u32>(reinterpret_cast<uintptr_t>(word)) << 5) | static_cast<u32>(bit);
  return &table[(val * 0x9e370001u) >> (32 - bits)];
}

bool test_word_bit(const u32* word, int bit) { return (__atomic_load_n(word, __ATOMIC_RELAXED) >> bit) & 1; }

}  // namespace

waitqueue_head* bit_waitqueue(u32* word, int bit) {
  if (in_kernel_window(word)) {
    zone* z = page_zone(virt_to_page(word));
    if (z->wait_table)
      return hashed_queue(static_cast<waitqueue_head*>(z->wait_table), z->wait_table_bits, word, bit);
  }
  if (!__atomic_load_n(&fallback_ready, __ATOMIC_ACQUIRE)) {
    u32 flags = arch_local_irq_save();
    static spinlock init_lock;
    _raw_spin_lock(&init_lock);
    if (!fallback_ready) {
      for (waitqueue_head& q : fallback_table) init_waitqueue_head(&q);
      __atomic_store_n(&fallback_ready, true, __ATOMIC_RELEASE);
    }
    spin_unlock(&init_lock);
    arch_local_irq_restore(flags);
  }
  return hashed_queue(fallback_table, fallback_table_bits, word, bit);
}

int wake_bit_function(waitqueue_entry* wait, u32 mode, int wake_flags, void* arg) {
  auto* key = static_cast<wait_bit_key*>(arg);
  wait_bit_queue* wb = container_of(wait, wait_bit_queue, wait);
  if (wb->key.flags != key->flags || wb->key.bit_nr != key->bit_nr || test_word_bit(key->flags, key->bit_nr))
    return 0;
  return autoremove_wake_function(wait, mode, wake_flags, key);
}

void __wake_up_bit(waitqueue_head* q, u32* word, int bit) {
  wait_bit_key key{word, bit};
  if (waitqueue_active(q)) __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(u32* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

int __wait_on_bit(waitqueue_head* q, wait_bit_queue* wb, wait_bit_action_t action, u32 mode) {
  int ret = 0;
  do {
    prepare_to_wait(q, &wb->wait, mode);
    if (test_word_bit(wb->key.flags, wb->key.bit_nr)) ret = action(wb->key.flags);
  } while (test_word_bit(wb->key.flags, wb->key.bit_nr) && !ret);
  finish_wait(q, &wb->wait);
  return ret;
}

static void init_wait_bit_queue(wait_bit_queue* wb, u32* word, int bit) {
  wb->key = wait_bit_key{word, bit};
  wb->wait.flags = 0;
  wb->wait.private_ = get_current();
  wb->wait.func = wake_bit_function;
  INIT_LIST_HEAD(&wb->wait.task_list);
}

int out_of_line_wait_on_bit(u32* word, int bit, wait_bit_action_t action, u32 mode) {
  wait_bit_queue wb;
  init_wait_bit_queue(&wb, word, bit);
  return __wait_on_bit(bit_waitqueue(word, bit), &wb, action, mode);
}

int __wait_on_bit_lock(waitqueue_head* q, wait_bit_queue* wb, wait_bit_action_t action, u32 mode) {
  do {
    prepare_to_wait_exclusive(q, &wb->wait, mode);
    if (test_word_bit(wb->key.flags, wb->key.bit_nr)) {
      int ret = action(wb->key.flags);
      if (ret) {
        abort_exclusive_wait(q, &wb->wait, mode, &wb->key);
        return ret;
      }
    }
  } while (test_and_set_bit(static_cast<unsigned long>(wb->key.bit_nr), wb->key.flags));
  finish_wait(q, &wb->wait);
  return 0;
}

int out_of_line_wait_on_bit_lock(u32* word, int bit, wait_bit_action_t action, u32 mode) {
  wait_bit_queue wb;
  init_wait_bit_queue(&wb, word, bit);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &wb, action, mode);
}

// ---- Old sleep-on calls ----

static s32 sleep_on_common(waitqueue_head* q, long state, s32 timeout) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  __set_current_state(state);
  u32 flags = _raw_spin_lock_irqsave(&q->lock);
  list_add(&wait.task_list, &q->task_list);
  spin_unlock(&q->lock);
  timeout = schedule_timeout(timeout);
  _raw_spin_lock_irq(&q->lock);
  list_del(&wait.task_list);
  _raw_spin_unlock_irqrestore(&q->lock, flags);
  return timeout;
}

void interruptible_sleep_on(waitqueue_head* q) { sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
s32 interruptible_sleep_on_timeout(waitqueue_head* q, s32 timeout) {
  return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}
void sleep_on(waitqueue_head* q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
s32 sleep_on_timeout(waitqueue_head* q, s32 timeout) { return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout); }

}  // namespace zelvo
