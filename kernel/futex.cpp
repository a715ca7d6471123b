// Futex keys, the hash table of waiters, and the reading and changing of
// futex words while a bucket lock is held.
#include <zelvo/address_space.h>
#include <zelvo/fs.h>
#include <zelvo/futex.h>

#include <asm/futex.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/jhash.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pagefault.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

namespace zelvo {

futex_hash_bucket futex_queues[1u << FUTEX_HASHBITS];
u32 futex_cmpxchg_enabled;

namespace {

// The hash of two words with an initial value.
u32 hash_two_words(u32 k0, u32 k1, u32 initval) {
  const u32 words[2] = {k0, k1};
  return jhash2(words, 2, initval);
}

mm_struct* key_mm(const futex_key* key) { return reinterpret_cast<mm_struct*>(key->space); }

// Pins the page at address for the key lookup; read_only tells whether it
// could only be pinned for reading. The page, or null with *err set.
page* pin_user_page(mm_struct* mm, u32 address, bool write, bool* read_only, int* err) {
  page* pg = nullptr;
  *read_only = false;
  down_read(&mm->mmap_sem);
  long ret = get_user_pages(get_current(), mm, address, 1, 1, 0, &pg, nullptr);
  if (ret <= 0 && !write) {
    *read_only = true;
    ret = get_user_pages(get_current(), mm, address, 1, 0, 0, &pg, nullptr);
  }
  up_read(&mm->mmap_sem);
  if (ret <= 0) {
    *err = ret < 0 ? static_cast<int>(ret) : -EFAULT;
    return nullptr;
  }
  page* head = compound_head(pg);
  if (head != pg) {
    get_page(head);
    put_page(pg);
  }
  return head;
}

}  // namespace

// ---- Keys --------------------------------------------------------------------------------

namespace {

// File-backed keys name the page's mapping and hold its inode, so that the
// mapping outlives every key and waiter on it.
inode* key_inode(const futex_key* key) { return reinterpret_cast<address_space*>(key->space)->host; }

}  // namespace

void get_futex_key_refs(futex_key* key) {
  if (!key->space) return;
  switch (key->offset & 3) {
    case KEY_MM_SHARED:
      atomic_inc(&key_mm(key)->mm_count);
      break;
    case KEY_INODE:
      ihold(key_inode(key));
      break;
  }
}

void drop_futex_key_refs(futex_key* key) {
  if (WARN_ON_ONCE(!key->space)) return;
  switch (key->offset & 3) {
    case KEY_MM_SHARED:
      mmdrop(key_mm(key));
      break;
    case KEY_INODE:
      iput(key_inode(key));
      break;
  }
}

int get_futex_key(u32 uaddr, u32 fshared, futex_key* key, bool write) {
  u32 offset = uaddr & (PAGE_SIZE - 1);
  if (uaddr & 3) return -EINVAL;
  u32 address = uaddr - offset;
  mm_struct* mm = get_current()->mm;
  if (!fshared) {
    if (!access_ok(uaddr, 4)) return -EFAULT;
    key->word = address;
    key->space = reinterpret_cast<uintptr_t>(mm);
    key->offset = offset;
    return 0;
  }
  if (!mm || !access_ok(uaddr, 4)) return -EFAULT;
  bool read_only;
  int err = 0;
  page* pg = pin_user_page(mm, address, write, &read_only, &err);
  if (!pg) return err;
  // A page without a mapping (swap cache pages are not built) has no key.
  if (!pg->mapping) {
    put_page(pg);
    return -EFAULT;
  }
  if (PageAnon(pg)) {
    if (read_only) {
      put_page(pg);
      return -EFAULT;
    }
    key->word = address;
    key->space = reinterpret_cast<uintptr_t>(mm);
    key->offset = offset | KEY_MM_SHARED;
  } else {
    key->word = pg->index;
    key->space = reinterpret_cast<uintptr_t>(pg->mapping);
    key->offset = offset | KEY_INODE;
  }
  get_futex_key_refs(key);
  put_page(pg);
  return 0;
}

futex_hash_bucket* hash_futex(const futex_key* key) {
  u32 hash = hash_two_words(static_cast<u32>(key->word), static_cast<u32>(key->space), key->offset);
  return &futex_queues[hash & ((1u << FUTEX_HASHBITS) - 1)];
}

// ---- The word under a bucket lock --------------------------------------------------------

int get_futex_value_locked(u32* dest, u32 uaddr) {
  pagefault_disable();
  int err = __copy_from_user_inatomic(dest, uaddr, 4) ? -EFAULT : 0;
  pagefault_enable();
  return err;
}

int cmpxchg_futex_value_locked(u32* curval, u32 uaddr, u32 uval, u32 newval) {
  pagefault_disable();
  int err = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
  pagefault_enable();
  return err;
}

int fault_in_user_writeable(u32 uaddr) {
  mm_struct* mm = get_current()->mm;
  if (!mm) return -EFAULT;
  down_read(&mm->mmap_sem);
  int ret = fixup_user_fault(get_current(), mm, uaddr, FAULT_FLAG_WRITE);
  up_read(&mm->mmap_sem);
  return ret < 0 ? ret : 0;
}

// ---- Queueing ----------------------------------------------------------------------------

void double_lock_hb(futex_hash_bucket* a, futex_hash_bucket* b) {
  if (a > b) {
    futex_hash_bucket* t = a;
    a = b;
    b = t;
  }
  spin_lock(&a->lock);
  if (a != b) spin_lock(&b->lock);
}

void double_unlock_hb(futex_hash_bucket* a, futex_hash_bucket* b) {
  spin_unlock(&a->lock);
  if (a != b) spin_unlock(&b->lock);
}

void queue_me(futex_q* q, futex_hash_bucket* hb) {
  int prio = get_current()->normal_prio;
  plist_node_init(&q->list, prio < 100 ? prio : 100);
  plist_add(&q->list, &hb->chain);
  q->task = get_current();
  spin_unlock(&hb->lock);
}

void __unqueue_futex(futex_q* q) {
  if (WARN_ON_ONCE(!q->lock_ptr || list_empty(&q->list.node_list))) return;
  futex_hash_bucket* hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
  plist_del(&q->list, &hb->chain);
}

// Removes a waiter that returned on its own; 1 if it was still queued, 0 if
// a waker removed it first.
int unqueue_me(futex_q* q) {
  for (;;) {
    spinlock* lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
    if (!lock_ptr) return 0;
    spin_lock(lock_ptr);
    // A requeue may have moved the entry to another bucket meanwhile.
    if (lock_ptr != __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE)) {
      spin_unlock(lock_ptr);
      continue;
    }
    __unqueue_futex(q);
    BUG_ON(q->pi_state);
    spin_unlock(lock_ptr);
    return 1;
  }
}

void wake_futex(futex_q* q) {
  task_struct* p = q->task;
  if (q->pi_state || q->rt_waiter) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "refusing to wake PI futex\n");
    }
    return;
  }
  get_task_struct(p);
  __unqueue_futex(q);
  // Once lock_ptr is null the waiter may return and its entry vanish.
  __atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELEASE);
  wake_up_state(p, TASK_NORMAL);
  put_task_struct(p);
}

void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  queue_me(q, hb);
  if (timeout) {
    hrtimer* timer = &timeout->timer;
    ktime_t soft = hrtimer_get_softexpires(timer);
    s64 slack = ktime_to_ns(ktime_sub(hrtimer_get_expires(timer), soft));
    hrtimer_start_range_ns(timer, soft, static_cast<u32>(slack), HRTIMER_MODE_ABS);
    if (!hrtimer_active(timer)) timeout->task = nullptr;
  }
  if (!list_empty(&q->list.node_list) && (!timeout || timeout->task)) schedule();
  __set_current_state(TASK_RUNNING);
}

int futex_wait_setup(u32 uaddr, u32 val, u32 flags, futex_q* q, futex_hash_bucket** hb) {
  for (;;) {
    int ret = get_futex_key(uaddr, flags & FUTEX_F_SHARED, &q->key, false);
    if (ret) return ret;
    for (;;) {
      *hb = hash_futex(&q->key);
      q->lock_ptr = &(*hb)->lock;
      spin_lock(&(*hb)->lock);
      u32 uval;
      ret = get_futex_value_locked(&uval, uaddr);
      if (!ret) {
        if (uval == val) return 0;
        spin_unlock(&(*hb)->lock);
        drop_futex_key_refs(&q->key);
        return -EAGAIN;
      }
      spin_unlock(&(*hb)->lock);
      ret = get_user(uval, uaddr);
      if (ret) {
        drop_futex_key_refs(&q->key);
        return ret;
      }
      if (flags & FUTEX_F_SHARED) break;  // the key may have changed
    }
    drop_futex_key_refs(&q->key);
  }
}

// ---- Start-up ----------------------------------------------------------------------------

int futex_init() {
  // The compare-and-exchange on user words is refused only by processors
  // without LL/SC; where it is not refused it works (a fault at a bad
  // address ends in -EFAULT). So the processor's option bit answers the
  // question without an access to user address 0 from the start-up thread.
  if (cpu_has_llsc()) futex_cmpxchg_enabled = 1;
  for (futex_hash_bucket& hb : futex_queues) {
    spin_lock_init(&hb.lock);
    plist_head_init(&hb.chain);
  }
  return 0;
}
device_initcall(futex_init);

}  // namespace zelvo
