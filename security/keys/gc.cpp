// The key collector: unlinks revoked, expired and invalidated keys from
// keyrings once key_gc_delay has passed, frees keys nobody references, and
// takes the keys of an unregistered type through its three phases.
#include "internal.h"

#include <asm/bitops.h>
#include <zelvo/cred.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/wait.h>

namespace zelvo {

int key_gc_delay = 5 * 60;

work_struct key_gc_work = {};
u32 key_gc_flags;
key_type* key_gc_dead_keytype;
s32 key_gc_next_run = 2147483647;

namespace {

timer_list key_gc_timer;
bool key_gc_timer_ready;
// The collector's pass state kept between runs.
u8 gc_state;

constexpr u8 KEY_GC_SAVED_STATE = 0x30;  // phases 1 and 2 carry over
constexpr u8 RERUN = 0x01, REAP_LINKS = 0x02, SET_TIMER = 0x04, DEAD_TYPE_1 = 0x10, DEAD_TYPE_2 = 0x20,
             DEAD_TYPE_3 = 0x40, FOUND_DEAD_KEY = 0x80;

void key_gc_timer_func(unsigned long) {
  key_gc_next_run = 2147483647;
  key_schedule_gc_links();
}

void ensure_timer() {
  if (key_gc_timer_ready) return;
  setup_timer(&key_gc_timer, key_gc_timer_func, 0);
  key_gc_timer_ready = true;
}

// Frees keys whose count reached 0 and that are out of the serial tree.
void key_gc_unused_keys(list_head* keys) {
  while (!list_empty(keys)) {
    key* k = list_first_entry(keys, key, graveyard_link);
    list_del(&k->graveyard_link);
    if (key_flag(k, KEY_FLAG_IN_QUOTA)) {
      spin_lock(&k->user->lock);
      k->user->quota_keys--;
      k->user->quota_bytes -= k->quotalen;
      spin_unlock(&k->user->lock);
    }
    atomic_dec_return(&k->user->key_count);
    if (key_flag(k, KEY_FLAG_INSTANTIATED)) atomic_dec_return(&k->user->instantiated_count);
    key_user_put(k->user);
    if (k->type->destroy) k->type->destroy(k);
    kfree(k->description);
    kmem_cache_free(key_jar, k);
  }
}
}  // namespace

void key_schedule_gc(s32 gc_at) {
  s32 now = key_now();
  if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
    schedule_work(&key_gc_work);
  } else if (gc_at < key_gc_next_run) {
    ensure_timer();
    key_gc_next_run = gc_at;
    mod_timer(&key_gc_timer, jiffies + static_cast<u32>(gc_at - now) * HZ);
  }
}

void key_schedule_gc_links() {
  set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
  schedule_work(&key_gc_work);
}

namespace {
int key_gc_wait_bit(u32*) {
  schedule();
  return 0;
}
}  // namespace

void key_gc_keytype(key_type* ktype) {
  key_gc_dead_keytype = ktype;
  set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
  smp_mb();
  set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
  schedule_work(&key_gc_work);
  out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, key_gc_wait_bit, TASK_UNINTERRUPTIBLE);
  key_gc_dead_keytype = nullptr;
}

void key_garbage_collector(work_struct*) {
  list_head graveyard = {&graveyard, &graveyard};
  s32 now = key_now();
  s32 limit = now > key_gc_delay ? now - key_gc_delay : key_gc_delay;
  u8 state = static_cast<u8>((gc_state & KEY_GC_SAVED_STATE) << 1);
  gc_state = 0;
  if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags)) state |= REAP_LINKS | SET_TIMER;
  if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) state |= DEAD_TYPE_1;
  s32 new_timer = 2147483647;

  spin_lock(&key_serial_lock);
  rb_node* cursor = rb_first(&key_serial_tree);
  while (cursor) {
    key* k = container_of(cursor, key, serial_node);
    cursor = rb_next(cursor);

    if (atomic_read(&k->usage) == 0) {
      rb_erase(&k->serial_node, &key_serial_tree);
      list_add_tail(&k->graveyard_link, &graveyard);
      state |= RERUN;
      continue;
    }
    if ((state & DEAD_TYPE_1) && k->type == key_gc_dead_keytype) {
      state |= FOUND_DEAD_KEY;
      set_bit(KEY_FLAG_DEAD, &k->flags);
      k->perm = 0;
      continue;
    }
    if ((state & SET_TIMER) && k->expiry > limit && k->expiry < new_timer) new_timer = k->expiry;
    if ((state & DEAD_TYPE_2) && k->type == key_gc_dead_keytype) state |= FOUND_DEAD_KEY;
    if ((state & (REAP_LINKS | DEAD_TYPE_2)) && k->type == &key_type_keyring) {
      // Only the collector removes keys from the tree, so the cursor stays
      // valid while the lock is dropped.
      __key_get(k);
      spin_unlock(&key_serial_lock);
      if (!key_flag(k, KEY_FLAG_REVOKED) && !key_flag(k, KEY_FLAG_INVALIDATED) && keyring_has_dead_link(k, limit))
        keyring_gc(k, limit);
      atomic_dec_return(&k->usage);  // the collector itself frees it on a later pass
      if (atomic_read(&k->usage) == 0) state |= RERUN;
      spin_lock(&key_serial_lock);
      continue;
    }
    if ((state & DEAD_TYPE_3) && k->type == key_gc_dead_keytype) {
      __key_get(k);
      spin_unlock(&key_serial_lock);
      down_write(&k->sem);
      k->type = &key_type_dead;
      if (key_gc_dead_keytype->destroy) key_gc_dead_keytype->destroy(k);
      memset(&k->payload, 0xBD, sizeof(k->payload));
      up_write(&k->sem);
      atomic_dec_return(&k->usage);
      if (atomic_read(&k->usage) == 0) state |= RERUN;
      spin_lock(&key_serial_lock);
    }
  }
  spin_unlock(&key_serial_lock);

  if ((state & SET_TIMER) && new_timer != 2147483647) key_schedule_gc(new_timer + key_gc_delay);

  if ((state & DEAD_TYPE_2) || !list_empty(&graveyard)) {
    synchronize_rcu();
    key_gc_unused_keys(&graveyard);
  }
  if (state & (DEAD_TYPE_1 | DEAD_TYPE_2)) {
    if (state & FOUND_DEAD_KEY) state |= RERUN;
    else state = static_cast<u8>((state & ~(DEAD_TYPE_1 | DEAD_TYPE_2)) | DEAD_TYPE_3);
  }
  if (state & DEAD_TYPE_3) {
    smp_mb();
    clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
  }
  gc_state = state;
  if (state & RERUN) schedule_work(&key_gc_work);
}

}  // namespace zelvo
