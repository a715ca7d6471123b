// Registration and removal of algorithms, the end of their tests, and the
// removal of the instances built on an algorithm that goes away or is
// superseded.
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// Fills an empty driver name as the name followed by "-generic".
int crypto_set_driver_name(crypto_alg* alg) {
  static constexpr char suffix[] = "-generic";
  if (alg->driver[0]) return 0;
  size_t len = strlcpy(alg->driver, alg->name, CRYPTO_MAX_ALG_NAME);
  if (len + sizeof(suffix) > CRYPTO_MAX_ALG_NAME) {
    alg->driver[0] = '\0';
    return -ENAMETOOLONG;
  }
  memcpy(alg->driver + len, suffix, sizeof(suffix));
  return 0;
}

}  // namespace

int crypto_check_alg(crypto_alg* alg) {
  if (alg->alignmask & (alg->alignmask + 1)) return -EINVAL;
  if (alg->blocksize > MAX_CIPHER_BLOCKSIZE) return -EINVAL;
  if (alg->priority < 0) return -EINVAL;
  return crypto_set_driver_name(alg);
}

crypto_larval* __crypto_register_alg(crypto_alg* alg) {
  if (crypto_is_dead(alg)) return static_cast<crypto_larval*>(ERR_PTR(-EAGAIN));
  INIT_LIST_HEAD(&alg->users);
  alg->flags &= ~F_TESTED;
  atomic_set(&alg->refcnt, 1);

  crypto_alg* q;
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (q == alg) return static_cast<crypto_larval*>(ERR_PTR(-EEXIST));
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      if (!strcmp(alg->driver, q->driver)) return static_cast<crypto_larval*>(ERR_PTR(-EEXIST));
      continue;
    }
    if (!strcmp(q->driver, alg->name) || !strcmp(q->name, alg->driver))
      return static_cast<crypto_larval*>(ERR_PTR(-EEXIST));
  }

  crypto_larval* larval = crypto_larval_alloc(alg->name, alg->flags | F_TESTED, 0);
  if (IS_ERR(larval)) return larval;
  larval->adult = crypto_mod_get(alg);
  if (!larval->adult) {
    kfree(larval);
    return static_cast<crypto_larval*>(ERR_PTR(-ENOENT));
  }
  atomic_set(&larval->alg.refcnt, 1);
  memcpy(larval->alg.driver, alg->driver, CRYPTO_MAX_ALG_NAME);
  larval->alg.priority = alg->priority;

  // The larval stands in front of the algorithm until the test has ended.
  list_add(&alg->list, &crypto_alg_list);
  list_add(&larval->alg.list, &crypto_alg_list);
  return larval;
}

void crypto_wait_for_test(crypto_larval* larval) {
  int answer = crypto_probing_notify(EV_ALG_REGISTER, larval->adult);
  bool wait = true;
  if (answer != NOTIFY_STOP) {
    if (answer == NOTIFY_DONE) {
      crypto_alg_tested(larval->alg.driver, 0);  // nobody tests: it passes
    } else {
      WARN_ON(true);  // the manager could not start the test
      wait = false;
    }
  }
  if (wait) WARN_ON(wait_for_completion_interruptible(&larval->completion));
  crypto_larval_kill(&larval->alg);
}

int crypto_register_alg(crypto_alg* alg) {
  int err = crypto_check_alg(alg);
  if (err) return err;
  down_write(&crypto_alg_sem);
  crypto_larval* larval = __crypto_register_alg(alg);
  up_write(&crypto_alg_sem);
  if (IS_ERR(larval)) return static_cast<int>(PTR_ERR(larval));
  crypto_wait_for_test(larval);
  return 0;
}

int crypto_register_algs(crypto_alg* algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_alg(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_alg(&algs[i]);
      return err;
    }
  }
  return 0;
}

int crypto_remove_alg(crypto_alg* alg, list_head* list) {
  if (!crypto_alg_linked(alg)) return -ENOENT;
  alg->flags |= F_DEAD;
  crypto_notify(EV_ALG_UNREGISTER, alg);
  list_del_init(&alg->list);
  crypto_remove_spawns(alg, list, nullptr);
  return 0;
}

int crypto_unregister_alg(crypto_alg* alg) {
  list_head list = {&list, &list};
  down_write(&crypto_alg_sem);
  int ret = crypto_remove_alg(alg, &list);
  up_write(&crypto_alg_sem);
  if (ret) return ret;
  BUG_ON(atomic_read(&alg->refcnt) != 1);
  if (alg->destroy) alg->destroy(alg);
  crypto_remove_final(&list);
  return 0;
}

int crypto_unregister_algs(crypto_alg* algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_unregister_alg(&algs[i]);
    if (ret) printk(KERN_ERR "Failed to unregister %s %s: %d\n", algs[i].driver, algs[i].name, ret);
  }
  return 0;
}

void crypto_remove_final(list_head* list) {
  while (!list_empty(list)) {
    crypto_alg* alg = list_entry(list->next, crypto_alg, list);
    list_del_init(&alg->list);
    crypto_alg_put(alg);
  }
}

void crypto_alg_tested(const char* driver, int err) {
  list_head list = {&list, &list};
  crypto_larval* test = nullptr;
  crypto_alg* q;

  down_write(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
    if (!strcmp(q->driver, driver)) {
      test = to_larval(q);
      break;
    }
  }
  if (!test) {
    printk(KERN_ERR "alg: Unexpected test result for %s: %d\n", driver, err);
    up_write(&crypto_alg_sem);
    return;
  }

  test->alg.flags |= F_DEAD;
  crypto_alg* alg = test->adult;
  if (!err && crypto_alg_linked(alg)) {
    alg->flags |= F_TESTED;
    list_for_each_entry(q, &crypto_alg_list, list) {
      if (q == alg || crypto_is_moribund(q)) continue;
      if (crypto_is_larval(q)) {
        crypto_larval* waiting = to_larval(q);
        // Give a waiting lookup the new algorithm; it is woken by whoever
        // made it.
        if (strcmp(alg->name, q->name) && strcmp(alg->driver, q->name)) continue;
        if (waiting->adult) continue;
        if ((q->flags ^ alg->flags) & waiting->mask) continue;
        if (!crypto_mod_get(alg)) continue;
        waiting->adult = alg;
        continue;
      }
      if (strcmp(alg->name, q->name)) continue;
      // Instances built on an implementation that the new one supersedes
      // are removed so that they get rebuilt on it.
      if (strcmp(alg->driver, q->driver) && q->priority > alg->priority) continue;
      crypto_remove_spawns(q, &list, alg);
    }
  }
  complete_all(&test->completion);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&list);
}

// ---- Dependants ------------------------------------------------------------------

namespace {

void crypto_destroy_instance(crypto_alg* alg) {
  auto* inst = reinterpret_cast<crypto_instance*>(alg);
  crypto_template* tmpl = inst->tmpl;
  tmpl->free(inst);
  crypto_tmpl_put(tmpl);
}

void crypto_remove_instance(crypto_instance* inst, list_head* list) {
  crypto_template* tmpl = inst->tmpl;
  if (crypto_is_dead(&inst->alg)) return;
  inst->alg.flags |= F_DEAD;
  if (hlist_unhashed(&inst->list)) return;
  if (!tmpl || !crypto_tmpl_get(tmpl)) return;
  crypto_notify(EV_ALG_UNREGISTER, &inst->alg);
  list_move(&inst->alg.list, list);
  hlist_del_init(&inst->list);
  inst->alg.destroy = crypto_destroy_instance;
}

crypto_spawn* first_spawn(list_head* head) { return list_entry(head->next, crypto_spawn, list); }

// Backtracks one step of the depth-first walk: the next list to descend
// into, or none when the walk is over.
list_head* crypto_more_spawns(crypto_alg* alg, list_head* stack, list_head* top, list_head* secondary) {
  if (list_empty(stack)) return nullptr;
  crypto_spawn* spawn = first_spawn(stack);
  crypto_spawn* n = list_entry(spawn->list.next, crypto_spawn, list);
  // A spawn on the path to the new algorithm keeps its algorithm, and so
  // does the one below it.
  if (spawn->alg && &n->list != stack && !n->alg)
    n->alg = (n->list.next == stack) ? alg : &list_entry(n->list.next, crypto_spawn, list)->inst->alg;
  list_move(&spawn->list, secondary);
  return &n->list == stack ? top : &n->inst->alg.users;
}

}  // namespace

void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg) {
  u32 new_type = (nalg ? nalg : alg)->flags;
  list_head top = {&top, &top};
  list_head secondary = {&secondary, &secondary};
  list_head stack = {&stack, &stack};

  list_head* pos = alg->users.next;
  while (pos != &alg->users) {
    crypto_spawn* spawn = list_entry(pos, crypto_spawn, list);
    pos = pos->next;
    if ((spawn->alg->flags ^ new_type) & spawn->mask) continue;
    list_move(&spawn->list, &top);
  }

  list_head* spawns = &top;
  do {
    while (!list_empty(spawns)) {
      crypto_spawn* spawn = first_spawn(spawns);
      crypto_instance* inst = spawn->inst;
      BUG_ON(&inst->alg == alg);
      list_move(&spawn->list, &stack);
      if (&inst->alg == nalg) break;
      spawn->alg = nullptr;
      spawns = &inst->alg.users;
    }
  } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

  while (!list_empty(&secondary)) {
    crypto_spawn* spawn = first_spawn(&secondary);
    if (spawn->alg) {
      list_move(&spawn->list, &spawn->alg->users);
    } else {
      list_del_init(&spawn->list);
      crypto_remove_instance(spawn->inst, list);
    }
  }
}

// ---- Notifier, queues, helpers -----------------------------------------------------

int crypto_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
int crypto_unregister_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

void crypto_init_queue(crypto_queue* queue, unsigned int max_qlen) {
  INIT_LIST_HEAD(&queue->list);
  queue->backlog = &queue->list;
  queue->qlen = 0;
  queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request) {
  int err = -EINPROGRESS;
  if (queue->qlen >= queue->max_qlen) {
    err = -EBUSY;
    if (!(request->flags & REQ_MAY_BACKLOG)) return err;
    if (queue->backlog == &queue->list) queue->backlog = &request->list;
  }
  queue->qlen++;
  list_add_tail(&request->list, &queue->list);
  return err;
}

void* __crypto_dequeue_request(crypto_queue* queue, unsigned int offset) {
  if (!queue->qlen) return nullptr;
  queue->qlen--;
  if (queue->backlog != &queue->list) queue->backlog = queue->backlog->next;
  list_head* request = queue->list.next;
  list_del(request);
  return reinterpret_cast<u8*>(request) - offset;
}

crypto_async_request* crypto_dequeue_request(crypto_queue* queue) {
  return static_cast<crypto_async_request*>(__crypto_dequeue_request(queue, 0));
}

int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm) {
  crypto_async_request* req;
  list_for_each_entry(req, &queue->list, list) {
    if (req->tfm == tfm) return 1;
  }
  return 0;
}

void crypto_xor(u8* dst, const u8* src, unsigned int size) {
  for (; size >= 4; size -= 4, dst += 4, src += 4) {
    u32 a, b;
    memcpy(&a, dst, 4);
    memcpy(&b, src, 4);
    a ^= b;
    memcpy(dst, &a, 4);
  }
  while (size--) *dst++ ^= *src++;
}

void crypto_inc(u8* a, unsigned int size) {
  u8* p = a + size;
  for (; size >= 4; size -= 4) {
    p -= 4;
    u32 c = load_be32(p) + 1;
    store_be32(p, c);
    if (c) return;
  }
  while (size--) {
    --p;
    if (++*p) return;
  }
}

}  // namespace zelvo
