// Objects: the state machine that takes an object from waiting for its
// parent through lookup or creation into service, through updates and
// invalidations, and to its death and release, driven by events and run
// as work items on "fscache_object".
#include <zelvo/module.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "internal.h"

namespace zelvo {

const char* const fscache_object_states[FSCACHE_OBJECT__NSTATES] = {
    "OBJECT_INIT",         "OBJECT_LOOKING_UP", "OBJECT_CREATING",   "OBJECT_AVAILABLE",   "OBJECT_ACTIVE",
    "OBJECT_INVALIDATING", "OBJECT_UPDATING",   "OBJECT_DYING",      "OBJECT_LC_DYING",    "OBJECT_ABORT_INIT",
    "OBJECT_RELEASING",    "OBJECT_RECYCLING",  "OBJECT_WITHDRAWING", "OBJECT_DEAD",
};
const char* const fscache_object_states_short[FSCACHE_OBJECT__NSTATES] = {
    "INIT", "LOOK", "CRTN", "AVBL", "ACTV", "INVL", "UPDT", "DYNG", "LCDY", "ABTI", "RELS", "RCYC", "WTHD", "DEAD",
};

waitqueue_head fscache_object_cong_wait[NR_CPUS];

namespace {

constexpr u32 ev(int e) { return 1u << e; }
constexpr u32 DEATH_EVENTS =
    ev(FSCACHE_OBJECT_EV_ERROR) | ev(FSCACHE_OBJECT_EV_RELEASE) | ev(FSCACHE_OBJECT_EV_RETIRE) |
    ev(FSCACHE_OBJECT_EV_WITHDRAW);

void set_state(fscache_object* object, u32 state) {
  spin_lock(&object->lock);
  object->state = state;
  spin_unlock(&object->lock);
}

// Sets an event without queueing: the work function's final check does.
void set_event(fscache_object* object, int event) { fscache_set_bit(event, &object->events); }

// The highest raised event within the mask, or -1.
int pending_event(const fscache_object* object) {
  u32 live = __atomic_load_n(&object->events, __ATOMIC_ACQUIRE) & object->event_mask;
  return live ? 31 - __builtin_clz(live) : -1;
}

// Transition tables: the new state for no event (slot 0) and for each
// event (slot 1 + its bit); STAY keeps the state, UNSUPPORTED stops the
// system.
constexpr u32 STAY = FSCACHE_OBJECT__NSTATES;
constexpr u32 UNSUPPORTED = FSCACHE_OBJECT__NSTATES + 1;
using transition = u32[9];
constexpr transition LOOKUP_TRANSITION = {
    STAY, STAY, UNSUPPORTED, FSCACHE_OBJECT_INVALIDATING, UNSUPPORTED,
    FSCACHE_OBJECT_LC_DYING, FSCACHE_OBJECT_LC_DYING, FSCACHE_OBJECT_LC_DYING, FSCACHE_OBJECT_LC_DYING};
constexpr transition ACTIVE_TRANSITION = {
    FSCACHE_OBJECT_ACTIVE, UNSUPPORTED, FSCACHE_OBJECT_UPDATING, FSCACHE_OBJECT_INVALIDATING, UNSUPPORTED,
    FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_DYING, FSCACHE_OBJECT_DYING};
constexpr transition TERMINAL_TRANSITION = {
    STAY, UNSUPPORTED, UNSUPPORTED, UNSUPPORTED, FSCACHE_OBJECT_DYING,
    FSCACHE_OBJECT_WITHDRAWING, FSCACHE_OBJECT_RELEASING, FSCACHE_OBJECT_RECYCLING, FSCACHE_OBJECT_WITHDRAWING};

// Takes a transition on the highest raised event within the mask.
void take_transition(fscache_object* object, const transition& table) {
  int event = pending_event(object);
  u32 next = event < 8 ? table[event + 1] : UNSUPPORTED;
  if (next == UNSUPPORTED) {
    printk(KERN_ERR "FS-Cache: Unsupported event %d [%lx/%lx] in state %s\n", event,
           static_cast<unsigned long>(object->events), static_cast<unsigned long>(object->event_mask),
           fscache_object_states[object->state]);
    BUG();
  }
  if (next != STAY) set_state(object, next);
}

// A child's lookup has ended, found or not.
void fscache_done_parent_op(fscache_object* object) {
  fscache_object* parent = object->parent;
  spin_lock(&parent->lock);
  parent->n_obj_ops--;
  if (--parent->n_ops == 0) fscache_raise_event(parent, FSCACHE_OBJECT_EV_CLEARED);
  spin_unlock(&parent->lock);
}

void fscache_enqueue_dependents(fscache_object* object) {
  if (list_empty(&object->dependents)) return;
  spin_lock(&object->lock);
  while (!list_empty(&object->dependents)) {
    fscache_object* dep = list_entry(object->dependents.next, fscache_object, dep_link);
    list_del_init(&dep->dep_link);
    fscache_enqueue_object(dep);
    dep->cache->ops->put_ref(dep);
    if (!list_empty(&object->dependents)) {
      spin_unlock(&object->lock);
      cond_resched();
      spin_lock(&object->lock);
    }
  }
  spin_unlock(&object->lock);
}

// INIT: waits for the parent's object to be available, then looks up.
void fscache_initialise_object(fscache_object* object) {
  object->event_mask = 0xFF & ~ev(FSCACHE_OBJECT_EV_CLEARED);
  // A cookie relinquished before the first step took the object's cookie
  // pointer with it: the death event comes first.
  if (object->events & DEATH_EVENTS) {
    set_state(object, FSCACHE_OBJECT_ABORT_INIT);
    return;
  }
  fscache_cookie* cookie = object->cookie;
  FSCACHE_ASSERT(cookie != nullptr);
  FSCACHE_ASSERT(cookie->parent != nullptr);
  spin_lock(&cookie->lock);
  spin_lock(&cookie->parent->lock);
  fscache_object* parent = object->parent;
  if (!parent) {
    set_event(object, FSCACHE_OBJECT_EV_WITHDRAW);
  } else {
    spin_lock(&object->lock);
    spin_lock(&parent->lock);
    if (fscache_object_is_dying(parent)) {
      set_event(object, FSCACHE_OBJECT_EV_WITHDRAW);
    } else if (parent->state < FSCACHE_OBJECT_AVAILABLE) {
      if (list_empty(&object->dep_link)) {
        object->cache->ops->get_ref(object);
        list_add(&object->dep_link, &parent->dependents);
        if (parent->state == FSCACHE_OBJECT_INIT) fscache_enqueue_object(parent);
      }
    } else {
      parent->n_ops++;
      parent->n_obj_ops++;
      object->state = FSCACHE_OBJECT_LOOKING_UP;
      set_event(object, FSCACHE_OBJECT_EV_REQUEUE);
    }
    spin_unlock(&parent->lock);
    spin_unlock(&object->lock);
  }
  spin_unlock(&cookie->parent->lock);
  spin_unlock(&cookie->lock);
}

void fscache_lookup_object(fscache_object* object) {
  fscache_object* parent = object->parent;
  FSCACHE_ASSERT(parent != nullptr);
  FSCACHE_ASSERTCMP(parent->n_ops, >, 0);
  FSCACHE_ASSERTCMP(parent->n_obj_ops, >, 0);
  FSCACHE_ASSERTCMP(parent->state, >=, FSCACHE_OBJECT_AVAILABLE);
  if (fscache_object_is_dying(parent) || fscache_cache_state_ioerror(object->cache)) {
    set_event(object, FSCACHE_OBJECT_EV_WITHDRAW);
    return;
  }
  int ret = object->cache->ops->find_object(object);
  if (fscache_test_bit(FSCACHE_OBJECT_EV_ERROR, &object->events) && object->cookie)
    fscache_set_bit(FSCACHE_COOKIE_UNAVAILABLE, &object->cookie->flags);
  if (ret == -ETIMEDOUT) set_event(object, FSCACHE_OBJECT_EV_REQUEUE);
}

void fscache_object_available(fscache_object* object) {
  spin_lock(&object->lock);
  if (object->cookie) fscache_clear_and_wake(FSCACHE_COOKIE_CREATING, &object->cookie->flags);
  fscache_done_parent_op(object);
  if (object->n_in_progress == 0) {
    if (object->n_ops > 0) {
      FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_obj_ops);
      fscache_start_operations(object);
    } else {
      FSCACHE_ASSERT(list_empty(&object->pending_ops));
    }
  }
  spin_unlock(&object->lock);
  object->cache->ops->find_done(object);
  fscache_enqueue_dependents(object);
}

// INVALIDATING: pending writes and operations go, then an exclusive
// invalidation runs; new reads and writes queue behind it.
void fscache_invalidate_object(fscache_object* object) {
  fscache_cookie* cookie = object->cookie;
  if (!cookie) return;
  fscache_invalidate_writes(cookie);
  fscache_clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
  fscache_cancel_all_ops(object);

  auto* op = static_cast<fscache_operation*>(kzalloc(sizeof(fscache_operation), GFP_KERNEL));
  if (!op) {
    fscache_raise_event(object, FSCACHE_OBJECT_EV_ERROR);
    return;
  }
  fscache_operation_init(op, object->cache->ops->invalidate, nullptr);
  op->flags = FSCACHE_OP_ASYNC | (1u << FSCACHE_OP_EXCLUSIVE);
  spin_lock(&cookie->lock);
  if (fscache_submit_exclusive_op(object, op) < 0) {
    spin_unlock(&cookie->lock);
    kfree(op);
    fscache_raise_event(object, FSCACHE_OBJECT_EV_ERROR);
    return;
  }
  spin_unlock(&cookie->lock);
  fscache_put_operation(op);
  fscache_set_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
  fscache_clear_and_wake(FSCACHE_COOKIE_INVALIDATING, &cookie->flags);
}

// WITHDRAWING: lets go of the cookie.
void fscache_detach_from_cookie(fscache_object* object) {
  spin_lock(&object->lock);
  fscache_cookie* cookie = object->cookie;
  bool detached = false;
  if (cookie) {
    fscache_cookie_get(cookie);
    spin_unlock(&object->lock);
    spin_lock(&cookie->lock);
    spin_lock(&object->lock);
    if (object->cookie == cookie) {
      hlist_del_init(&object->cookie_link);
      object->cookie = nullptr;
      fscache_clear_and_wake(FSCACHE_COOKIE_INVALIDATING, &cookie->flags);
      detached = true;
    }
    spin_unlock(&cookie->lock);
    fscache_cookie_put(cookie);
    if (detached) fscache_cookie_put(cookie);
  }
  spin_unlock(&object->lock);
}

void fscache_drop_object(fscache_object* object) {
  FSCACHE_ASSERT(object->cookie == nullptr);
  FSCACHE_ASSERT(hlist_unhashed(&object->cookie_link));
  fscache_cache* cache = object->cache;
  spin_lock(&cache->object_list_lock);
  list_del_init(&object->cache_link);
  spin_unlock(&cache->object_list_lock);
  cache->ops->discard_object(object);
  if (fscache_object* parent = object->parent) {
    spin_lock(&parent->lock);
    if (--parent->n_children == 0) fscache_raise_event(parent, FSCACHE_OBJECT_EV_CLEARED);
    spin_unlock(&parent->lock);
    object->parent = nullptr;
  }
  cache->ops->put_ref(object);
}

// One step of the machine.
void fscache_object_state_machine(fscache_object* object) {
  switch (object->state) {
    case FSCACHE_OBJECT_INIT:
      fscache_initialise_object(object);
      return;
    case FSCACHE_OBJECT_LOOKING_UP:
    case FSCACHE_OBJECT_CREATING:
      fscache_lookup_object(object);
      take_transition(object, LOOKUP_TRANSITION);
      return;
    case FSCACHE_OBJECT_AVAILABLE:
      fscache_object_available(object);
      take_transition(object, ACTIVE_TRANSITION);
      return;
    case FSCACHE_OBJECT_ACTIVE:
      take_transition(object, ACTIVE_TRANSITION);
      return;
    case FSCACHE_OBJECT_INVALIDATING:
      fscache_clear_bit(FSCACHE_OBJECT_EV_INVALIDATE, &object->events);
      fscache_invalidate_object(object);
      fscache_raise_event(object, FSCACHE_OBJECT_EV_UPDATE);
      take_transition(object, ACTIVE_TRANSITION);
      return;
    case FSCACHE_OBJECT_UPDATING:
      fscache_clear_bit(FSCACHE_OBJECT_EV_UPDATE, &object->events);
      object->cache->ops->store_aux(object);
      take_transition(object, ACTIVE_TRANSITION);
      return;
    case FSCACHE_OBJECT_LC_DYING:
      object->event_mask &= ~ev(FSCACHE_OBJECT_EV_UPDATE);
      object->cache->ops->find_done(object);
      spin_lock(&object->lock);
      object->state = FSCACHE_OBJECT_DYING;
      if (fscache_cookie* cookie = object->cookie) {
        fscache_clear_and_wake(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags);
        fscache_clear_and_wake(FSCACHE_COOKIE_CREATING, &cookie->flags);
      }
      spin_unlock(&object->lock);
      fscache_done_parent_op(object);
      goto dying;
    case FSCACHE_OBJECT_ABORT_INIT:
      object->event_mask &= ~ev(FSCACHE_OBJECT_EV_UPDATE);
      spin_lock(&object->lock);
      if (!list_empty(&object->dep_link)) {
        fscache_object* parent = object->parent;
        spin_lock(&parent->lock);
        list_del_init(&object->dep_link);
        spin_unlock(&parent->lock);
        object->cache->ops->put_ref(object);
      }
      object->state = FSCACHE_OBJECT_DYING;
      if (object->cookie) fscache_clear_and_wake(FSCACHE_COOKIE_CREATING, &object->cookie->flags);
      spin_unlock(&object->lock);
      goto dying;
    case FSCACHE_OBJECT_DYING:
    dying:
      fscache_clear_bit(FSCACHE_OBJECT_EV_CLEARED, &object->events);
      spin_lock(&object->lock);
      // A dying object no longer serves updates or invalidations: raised
      // before its death they would meet the terminal transition.
      object->event_mask &= ~(ev(FSCACHE_OBJECT_EV_REQUEUE) | ev(FSCACHE_OBJECT_EV_UPDATE) |
                              ev(FSCACHE_OBJECT_EV_INVALIDATE));
      if (object->n_ops == 0 && object->n_children == 0) {
        object->event_mask &= ~ev(FSCACHE_OBJECT_EV_CLEARED);
        object->event_mask |= DEATH_EVENTS;
      } else {
        object->event_mask &= ~DEATH_EVENTS;
        object->event_mask |= ev(FSCACHE_OBJECT_EV_CLEARED);
      }
      spin_unlock(&object->lock);
      fscache_enqueue_dependents(object);
      spin_lock(&object->lock);
      fscache_start_operations(object);
      spin_unlock(&object->lock);
      take_transition(object, TERMINAL_TRANSITION);
      return;
    case FSCACHE_OBJECT_RELEASING:
    case FSCACHE_OBJECT_RECYCLING:
      object->event_mask &= ~DEATH_EVENTS;
      fscache_drop_object(object);
      set_state(object, FSCACHE_OBJECT_DEAD);
      take_transition(object, TERMINAL_TRANSITION);
      return;
    case FSCACHE_OBJECT_WITHDRAWING:
      object->event_mask &= ~DEATH_EVENTS;
      fscache_detach_from_cookie(object);
      fscache_drop_object(object);
      set_state(object, FSCACHE_OBJECT_DEAD);
      take_transition(object, TERMINAL_TRANSITION);
      return;
    case FSCACHE_OBJECT_DEAD:
      printk(KERN_ERR "FS-Cache: Unexpected event in dead state %lx\n",
             static_cast<unsigned long>(object->events & object->event_mask));
      BUG();
    default:
      printk(KERN_ERR "FS-Cache: Unknown object state %u\n", object->state);
      BUG();
  }
}

}  // namespace

void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache) {
  memset(object, 0, sizeof(*object));
  object->state = FSCACHE_OBJECT_INIT;
  spin_lock_init(&object->lock);
  INIT_LIST_HEAD(&object->cache_link);
  INIT_HLIST_NODE(&object->cookie_link);
  INIT_WORK(&object->work, fscache_object_work_func);
  INIT_LIST_HEAD(&object->dependents);
  INIT_LIST_HEAD(&object->dep_link);
  INIT_LIST_HEAD(&object->pending_ops);
  object->cookie = cookie;
  object->cache = cache;
}

void fscache_raise_event(fscache_object* object, int event) {
  if (!fscache_test_and_set_bit(event, &object->events) && (object->event_mask & ev(event)))
    fscache_enqueue_object(object);
}

void fscache_enqueue_object(fscache_object* object) {
  if (!object->cache->ops->get_ref(object)) return;
  if (!queue_work(fscache_object_wq, &object->work)) {
    object->cache->ops->put_ref(object);
    return;
  }
  int cpu = smp_processor_id();
  if (workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq)) wake_up(&fscache_object_cong_wait[cpu]);
}

void fscache_object_work_func(work_struct* work) {
  fscache_object* object = container_of(work, fscache_object, work);
  FSCACHE_ASSERT(object != nullptr);
  fscache_object_state_machine(object);
  if (object->events & object->event_mask) fscache_enqueue_object(object);
  fscache_clear_bit(FSCACHE_OBJECT_EV_REQUEUE, &object->events);
  object->cache->ops->put_ref(object);
}

void fscache_object_lookup_negative(fscache_object* object) {
  fscache_cookie* cookie = object->cookie;
  spin_lock(&object->lock);
  if (object->state == FSCACHE_OBJECT_LOOKING_UP) {
    object->state = FSCACHE_OBJECT_CREATING;
    spin_unlock(&object->lock);
    fscache_set_bit(FSCACHE_COOKIE_PENDING_FILL, &cookie->flags);
    fscache_set_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
    fscache_clear_and_wake(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags);
    set_event(object, FSCACHE_OBJECT_EV_REQUEUE);
  } else {
    FSCACHE_ASSERTCMP(object->state, ==, FSCACHE_OBJECT_CREATING);
    spin_unlock(&object->lock);
  }
}

void fscache_obtained_object(fscache_object* object) {
  fscache_cookie* cookie = object->cookie;
  if (object->state == FSCACHE_OBJECT_LOOKING_UP) {
    fscache_clear_bit(FSCACHE_COOKIE_NO_DATA_YET, &cookie->flags);
    set_state(object, FSCACHE_OBJECT_AVAILABLE);
    fscache_clear_and_wake(FSCACHE_COOKIE_LOOKING_UP, &cookie->flags);
  } else {
    FSCACHE_ASSERTCMP(object->state, ==, FSCACHE_OBJECT_CREATING);
    set_state(object, FSCACHE_OBJECT_AVAILABLE);
  }
  set_event(object, FSCACHE_OBJECT_EV_REQUEUE);
  fscache_clear_and_wake(FSCACHE_COOKIE_CREATING, &cookie->flags);
}

bool fscache_object_sleep_till_congested(s32* timeoutp) {
  if (workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq)) return true;
  waitqueue_head* cong_wq = &fscache_object_cong_wait[smp_processor_id()];
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  add_wait_queue_exclusive(cong_wq, &wait);
  if (!workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq)) *timeoutp = schedule_timeout(*timeoutp);
  finish_wait(cong_wq, &wait);
  return workqueue_congested(WORK_CPU_UNBOUND, fscache_object_wq);
}

void fscache_withdrawing_object(fscache_cache*, fscache_object* object) {
  spin_lock(&object->lock);
  bool move = object->state < FSCACHE_OBJECT_WITHDRAWING;
  if (move) object->state = FSCACHE_OBJECT_WITHDRAWING;
  spin_unlock(&object->lock);
  if (move) fscache_enqueue_object(object);
}

EXPORT_SYMBOL(fscache_object_work_func);
EXPORT_SYMBOL(fscache_object_lookup_negative);
EXPORT_SYMBOL(fscache_obtained_object);
EXPORT_SYMBOL(fscache_object_sleep_till_congested);
EXPORT_SYMBOL(fscache_object_init);
EXPORT_SYMBOL(fscache_withdrawing_object);

}  // namespace zelvo
