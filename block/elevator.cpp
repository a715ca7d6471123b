// The I/O scheduler framework: the registry of scheduler types, choosing a
// queue's scheduler, the back-merge hash, request insertion positions,
// sorted dispatch, and the wrappers around the scheduler operations.
#include <zelvo/iocontext.h>
#include <zelvo/elevator.h>

#include "blk.h"
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/kmod.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head elv_list = {&elv_list, &elv_list};
spinlock elv_list_lock;
char chosen_elevator[16];

u64 rq_hash_key(const request* rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

u32 elv_hash_bucket(u64 key) { return (static_cast<u32>(key) * 0x9E370001u) >> (32 - ELV_HASH_BITS); }

bool elv_rqhash_on(const request* rq) { return !hlist_unhashed(&rq->hash); }

void elv_rqhash_add(blkdev_queue* q, request* rq) {
  BUG_ON(elv_rqhash_on(rq));
  hlist_add_head(&rq->hash, &q->elevator->hash[elv_hash_bucket(rq_hash_key(rq))]);
}

void elv_rqhash_reposition(blkdev_queue* q, request* rq) {
  elv_rqhash_del(q, rq);
  elv_rqhash_add(q, rq);
}

elevator_type* elevator_get(const char* name, bool try_loading) {
  spin_lock(&elv_list_lock);
  elevator_type* e = elevator_find(name);
  if (!e && try_loading) {
    spin_unlock(&elv_list_lock);
    __request_module(true, "%s-iosched", name);
    spin_lock(&elv_list_lock);
    e = elevator_find(name);
  }
  spin_unlock(&elv_list_lock);
  return e;
}

int elevator_setup(char* str) {
  strncpy(chosen_elevator, str, sizeof(chosen_elevator) - 1);
  return 1;
}

bool elv_may_merge_bio(request* rq, bio* b) {
  blkdev_queue* q = rq->q;
  elevator_instance* e = q->elevator;
  if (e && e->type->elevator_allow_merge_fn) return e->type->elevator_allow_merge_fn(q, rq, b) != 0;
  return true;
}

// Merges rq into queued requests whose end sector is its start, for as
// long as that succeeds; true when any merge happened.
bool elv_attempt_insert_merge(blkdev_queue* q, request* rq) {
  if (blk_queue_flag(q, QF_NOMERGES)) return false;
  if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq)) return true;
  if (blk_queue_flag(q, QF_NOXMERGES)) return false;
  bool merged = false;
  for (;;) {
    request* found = elv_rqhash_find(q, blk_rq_pos(rq));
    if (!found || !blk_attempt_req_merge(q, found, rq)) break;
    merged = true;
    rq = found;
  }
  return merged;
}

// Gives the queue a new instance of e; 0, or the error with the queue left
// without an instance.
int elevator_attach(blkdev_queue* q, elevator_type* e) {
  auto* eq = static_cast<elevator_instance*>(kzalloc(sizeof(elevator_instance), GFP_KERNEL));
  if (!eq) return -ENOMEM;
  eq->type = e;
  mutex_init(&eq->sysfs_lock);
  elv_kobject_init(eq);
  for (u32 i = 0; i < ELV_HASH_ENTRIES; ++i) INIT_HLIST_HEAD(&eq->hash[i]);
  q->elevator = eq;
  int err = e->elevator_init_fn ? e->elevator_init_fn(q) : 0;
  if (err) {
    q->elevator = nullptr;
    kobject_put(&eq->kobj);
    kfree(eq);
  }
  return err;
}

}  // namespace

__setup("elevator=", elevator_setup);

elevator_type* elevator_find(const char* name) {
  elevator_type* e;
  list_for_each_entry(e, &elv_list, list) {
    if (!strcmp(e->elevator_name, name)) return e;
  }
  return nullptr;
}

int elv_register(elevator_type* e) {
  if (e->icq_size) {
    if (WARN_ON(e->icq_size < sizeof(io_cq)) || WARN_ON(e->icq_align < 4)) return -EINVAL;
    snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
    e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
    if (!e->icq_cache) return -ENOMEM;
  }
  spin_lock(&elv_list_lock);
  if (elevator_find(e->elevator_name)) {
    spin_unlock(&elv_list_lock);
    return -EBUSY;
  }
  list_add_tail(&e->list, &elv_list);
  spin_unlock(&elv_list_lock);
  const char* def = "";
  if (!strcmp(e->elevator_name, chosen_elevator) || (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
    def = " (default)";
  printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
  return 0;
}

void elv_unregister(elevator_type* e) {
  spin_lock(&elv_list_lock);
  list_del_init(&e->list);
  spin_unlock(&elv_list_lock);
  // Per-context records go back to the slab after a grace period.
  if (e->icq_cache) {
    rcu_barrier();
    kmem_cache_destroy(e->icq_cache);
    e->icq_cache = nullptr;
  }
}

int load_default_elevator_module() {
  if (!chosen_elevator[0]) return 0;
  spin_lock(&elv_list_lock);
  elevator_type* e = elevator_find(chosen_elevator);
  spin_unlock(&elv_list_lock);
  if (!e) return __request_module(true, "%s-iosched", chosen_elevator);
  return 0;
}

int elevator_init(blkdev_queue* q, const char* name) {
  if (q->elevator) return 0;
  INIT_LIST_HEAD(&q->queue_head);
  q->last_merge = nullptr;
  q->end_sector = 0;
  q->boundary_rq = nullptr;
  elevator_type* e = nullptr;
  if (name) {
    e = elevator_get(name, true);
    if (!e) return -EINVAL;
  }
  if (!e && *chosen_elevator) {
    e = elevator_get(chosen_elevator, false);
    if (!e) printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
  }
  if (!e) {
    e = elevator_get("cfq", false);
    if (!e) {
      printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
      e = elevator_get("noop", false);
    }
  }
  if (!e) return -EINVAL;
  return elevator_attach(q, e);
}

void elevator_exit(elevator_instance* e) {
  mutex_lock(&e->sysfs_lock);
  if (e->type->elevator_exit_fn) e->type->elevator_exit_fn(e);
  mutex_unlock(&e->sysfs_lock);
  kobject_put(&e->kobj);
  kfree(e);
}

int elevator_change(blkdev_queue* q, const char* name) {
  if (!q->elevator) return -ENXIO;
  char elevator_name[16];
  strlcpy(elevator_name, name, sizeof(elevator_name));
  size_t len = strlen(elevator_name);
  while (len && isspace(elevator_name[len - 1])) elevator_name[--len] = '\0';
  const char* wanted = elevator_name;
  while (isspace(*wanted)) wanted++;
  elevator_type* e = elevator_get(wanted, true);
  if (!e) {
    printk(KERN_ERR "elevator: type %s not found\n", elevator_name);
    return -EINVAL;
  }
  if (!strcmp(elevator_name, q->elevator->type->elevator_name)) return 0;
  // New requests skip both schedulers while they change places.
  elevator_instance* old = q->elevator;
  bool registered = old->registered;
  blk_queue_bypass_start(q);
  if (registered) elv_unregister_queue(q);
  // The old scheduler's per-context records go while it is still attached.
  spin_lock_irq(q->queue_lock);
  ioc_clear_queue(q);
  spin_unlock_irq(q->queue_lock);
  q->elevator = nullptr;
  int err = elevator_attach(q, e);
  if (err) {
    q->elevator = old;
  } else {
    elevator_exit(old);
  }
  if (registered) elv_register_queue(q);
  blk_queue_bypass_end(q);
  return err;
}

ssize_t elv_iosched_show(blkdev_queue* q, char* buf) {
  if (!q->elevator || !blk_queue_flag(q, QF_STACKABLE)) return snprintf(buf, PAGE_SIZE, "none\n");
  int len = 0;
  spin_lock(&elv_list_lock);
  elevator_type* e;
  list_for_each_entry(e, &elv_list, list) {
    const char* fmt = !strcmp(e->elevator_name, q->elevator->type->elevator_name) ? "[%s] " : "%s ";
    len += snprintf(buf + len, PAGE_SIZE - static_cast<u32>(len), fmt, e->elevator_name);
  }
  spin_unlock(&elv_list_lock);
  len += snprintf(buf + len, PAGE_SIZE - static_cast<u32>(len), "\n");
  return len;
}

ssize_t elv_iosched_store(blkdev_queue* q, const char* name, size_t count) {
  if (!q->elevator) return static_cast<ssize_t>(count);
  int ret = elevator_change(q, name);
  if (!ret) return static_cast<ssize_t>(count);
  printk(KERN_ERR "elevator: switch to %s failed\n", name);
  return ret;
}

void elv_rqhash_del(blkdev_queue*, request* rq) {
  if (elv_rqhash_on(rq)) hlist_del_init(&rq->hash);
}

request* elv_rqhash_find(blkdev_queue* q, u64 offset) {
  hlist_head* head = &q->elevator->hash[elv_hash_bucket(offset)];
  hlist_node* pos = head->first;
  while (pos) {
    request* rq = hlist_entry(pos, request, hash);
    pos = pos->next;
    BUG_ON(!elv_rqhash_on(rq));
    if (unlikely(!rq_mergeable(rq))) {
      hlist_del_init(&rq->hash);
      continue;
    }
    if (rq_hash_key(rq) == offset) return rq;
  }
  return nullptr;
}

void elv_rb_add(rb_root* root, request* rq) {
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    link = blk_rq_pos(rq) < blk_rq_pos(rb_entry_rq(parent)) ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&rq->rb_node, parent, link);
  rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rb_root* root, request* rq) {
  BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
  rb_erase(&rq->rb_node, root);
  RB_CLEAR_NODE(&rq->rb_node);
}

request* elv_rb_find(rb_root* root, u64 sector) {
  rb_node* n = root->rb_node;
  while (n) {
    request* rq = rb_entry_rq(n);
    if (sector < blk_rq_pos(rq)) n = n->rb_left;
    else if (sector > blk_rq_pos(rq)) n = n->rb_right;
    else return rq;
  }
  return nullptr;
}

request* elv_rb_former_request(blkdev_queue*, request* rq) {
  rb_node* prev = rb_prev(&rq->rb_node);
  return prev ? rb_entry_rq(prev) : nullptr;
}

request* elv_rb_latter_request(blkdev_queue*, request* rq) {
  rb_node* next = rb_next(&rq->rb_node);
  return next ? rb_entry_rq(next) : nullptr;
}

bool elv_rq_merge_ok(request* rq, bio* b) { return blk_rq_merge_ok(rq, b) && elv_may_merge_bio(rq, b); }

int elv_merge(blkdev_queue* q, request** req, bio* b) {
  if (blk_queue_flag(q, QF_NOMERGES)) return ELEVATOR_NO_MERGE;
  if (q->last_merge && elv_rq_merge_ok(q->last_merge, b)) {
    int ret = blk_try_merge(q->last_merge, b);
    if (ret != ELEVATOR_NO_MERGE) {
      *req = q->last_merge;
      return ret;
    }
  }
  if (blk_queue_flag(q, QF_NOXMERGES)) return ELEVATOR_NO_MERGE;
  request* rq = elv_rqhash_find(q, b->bi_sector);
  if (rq && elv_rq_merge_ok(rq, b)) {
    *req = rq;
    return ELEVATOR_BACK_MERGE;
  }
  elevator_instance* e = q->elevator;
  if (e->type->elevator_merge_fn) return e->type->elevator_merge_fn(q, req, b);
  return ELEVATOR_NO_MERGE;
}

void elv_merged_request(blkdev_queue* q, request* rq, int type) {
  elevator_instance* e = q->elevator;
  if (e->type->elevator_merged_fn) e->type->elevator_merged_fn(q, rq, type);
  if (type == ELEVATOR_BACK_MERGE) elv_rqhash_reposition(q, rq);
  q->last_merge = rq;
}

void elv_merge_requests(blkdev_queue* q, request* rq, request* next) {
  elevator_instance* e = q->elevator;
  bool next_sorted = next->cmd_flags & IOF_SORTED;
  if (next_sorted && e->type->elevator_merge_req_fn) e->type->elevator_merge_req_fn(q, rq, next);
  elv_rqhash_reposition(q, rq);
  if (next_sorted) {
    elv_rqhash_del(q, next);
    q->nr_sorted--;
  }
  q->last_merge = rq;
}

void elv_bio_merged(blkdev_queue* q, request* rq, bio* b) {
  elevator_instance* e = q->elevator;
  if (e->type->elevator_bio_merged_fn) e->type->elevator_bio_merged_fn(q, rq, b);
}

void elv_dispatch_sort(blkdev_queue* q, request* rq) {
  if (q->last_merge == rq) q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;
  u64 boundary = q->end_sector;
  u32 stop_flags = IOF_SORTED | IOF_STARTED | IOF_BARRIER;
  list_head* entry = q->queue_head.prev;
  while (entry != &q->queue_head) {
    request* pos = list_entry(entry, request, queuelist);
    if ((rq->cmd_flags & IOF_DISCARD) != (pos->cmd_flags & IOF_DISCARD)) break;
    if (rq_data_dir(rq) != rq_data_dir(pos)) break;
    if (pos->cmd_flags & stop_flags & ~IOF_SORTED) break;
    if (blk_rq_pos(rq) >= boundary) {
      if (blk_rq_pos(pos) < boundary) {
        entry = entry->prev;
        continue;
      }
    } else if (blk_rq_pos(pos) >= boundary) {
      break;
    }
    if (blk_rq_pos(rq) >= blk_rq_pos(pos)) break;
    entry = entry->prev;
  }
  list_add(&rq->queuelist, entry);
}

void elv_dispatch_add_tail(blkdev_queue* q, request* rq) {
  if (q->last_merge == rq) q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;
  q->end_sector = rq_hash_key(rq);
  q->boundary_rq = rq;
  list_add_tail(&rq->queuelist, &q->queue_head);
}

void elv_drain_elevator(blkdev_queue* q) {
  static int printed;
  while (q->elevator->type->elevator_dispatch_fn(q, 1)) {
  }
  if (q->nr_sorted && printed++ < 10)
    printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
           q->elevator->type->elevator_name, q->nr_sorted);
}

int elv_dispatch(blkdev_queue* q, int force) { return q->elevator->type->elevator_dispatch_fn(q, force); }

void __elv_add_request(blkdev_queue* q, request* rq, int where) {
  rq->q = q;
  if (rq->cmd_flags & IOF_BARRIER) {
    if (rq->cmd_type == REQ_TYPE_FS) {
      q->end_sector = rq_hash_key(rq);
      q->boundary_rq = rq;
    }
  } else if (!(rq->cmd_flags & IOF_SCHED_DATA) &&
             (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
    where = ELEVATOR_INSERT_BACK;
  }
  switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
      rq->cmd_flags |= IOF_BARRIER;
      list_add(&rq->queuelist, &q->queue_head);
      break;
    case ELEVATOR_INSERT_BACK:
      rq->cmd_flags |= IOF_BARRIER;
      elv_drain_elevator(q);
      list_add_tail(&rq->queuelist, &q->queue_head);
      __blk_run_queue(q);
      break;
    case ELEVATOR_INSERT_SORT_MERGE:
      if (elv_attempt_insert_merge(q, rq)) break;
      [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
      BUG_ON(rq->cmd_type != REQ_TYPE_FS);
      rq->cmd_flags |= IOF_SORTED;
      q->nr_sorted++;
      if (rq_mergeable(rq)) {
        elv_rqhash_add(q, rq);
        if (!q->last_merge) q->last_merge = rq;
      }
      // The scheduler may run the queue from here: rq is no longer ours.
      q->elevator->type->elevator_add_req_fn(q, rq);
      break;
    case ELEVATOR_INSERT_FLUSH:
      rq->cmd_flags |= IOF_BARRIER;
      blk_insert_flush(rq);
      break;
    default:
      printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
      BUG();
  }
}

void elv_add_request(blkdev_queue* q, request* rq, int where) {
  spin_irqsave_guard guard(q->queue_lock);
  __elv_add_request(q, rq, where);
}

void elv_requeue_request(blkdev_queue* q, request* rq) {
  if ((rq->cmd_flags & IOF_STARTED) && rq->cmd_type == REQ_TYPE_FS) {
    q->in_flight[rq_is_sync(rq)]--;
    if ((rq->cmd_flags & IOF_SORTED) && q->elevator->type->elevator_deactivate_req_fn)
      q->elevator->type->elevator_deactivate_req_fn(q, rq);
  }
  rq->cmd_flags &= ~IOF_STARTED;
  __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_completed_request(blkdev_queue* q, request* rq) {
  if (!(rq->cmd_flags & IOF_STARTED) || rq->cmd_type != REQ_TYPE_FS) return;
  q->in_flight[rq_is_sync(rq)]--;
  elevator_instance* e = q->elevator;
  if ((rq->cmd_flags & IOF_SORTED) && e && e->type->elevator_completed_req_fn)
    e->type->elevator_completed_req_fn(q, rq);
}

void elv_activate_rq(blkdev_queue* q, request* rq) {
  elevator_instance* e = q->elevator;
  if (e->type->elevator_activate_req_fn) e->type->elevator_activate_req_fn(q, rq);
}

void elv_abort_queue(blkdev_queue* q) {
  blk_abort_flushes(q);
  while (!list_empty(&q->queue_head)) {
    request* rq = list_first_entry(&q->queue_head, request, queuelist);
    rq->cmd_flags |= IOF_QUIET;
    blk_start_request(rq);
    __blk_end_request_all(rq, -EIO);
  }
}

request* elv_former_request(blkdev_queue* q, request* rq) {
  elevator_instance* e = q->elevator;
  return e->type->elevator_former_req_fn ? e->type->elevator_former_req_fn(q, rq) : nullptr;
}

request* elv_latter_request(blkdev_queue* q, request* rq) {
  elevator_instance* e = q->elevator;
  return e->type->elevator_latter_req_fn ? e->type->elevator_latter_req_fn(q, rq) : nullptr;
}

int elv_set_request(blkdev_queue* q, request* rq, bio* b, u32 gfp) {
  elevator_instance* e = q->elevator;
  return e && e->type->elevator_set_req_fn ? e->type->elevator_set_req_fn(q, rq, b, gfp) : 0;
}

void elv_put_request(blkdev_queue* q, request* rq) {
  elevator_instance* e = q->elevator;
  if (e && e->type->elevator_put_req_fn) e->type->elevator_put_req_fn(rq);
}

int elv_may_queue(blkdev_queue* q, int rw) {
  elevator_instance* e = q->elevator;
  return e && e->type->elevator_may_queue_fn ? e->type->elevator_may_queue_fn(q, rw) : ELV_MQUEUE_MAY;
}

}  // namespace zelvo
