// Kernel threads. A creator queues a request and wakes kthreadd, which
// forks the new thread from its own clean context (all signals ignored, all
// CPUs, normal scheduling); the thread reports itself and sleeps until its
// creator wakes it. Stop, park and bind act on the record the thread keeps
// on its own stack, found through the task's vfork_done pointer, which the
// exit path clears.
#include <asm/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>

#include <stdarg.h>

namespace zelvo {

task_struct* kthreadd_task;

namespace {

// A creation request, on the creator's stack.
struct kthread_create_info {
  int (*threadfn)(void* data);
  void* data;
  int node;
  task_struct* result;
  completion done;
  list_head list;
};

// The state of a thread, on its own stack for its whole life.
struct kthread_state {
  u32 flags;  // KTHREAD_* bits
  unsigned int cpu;
  void* data;
  completion parked;
  completion exited;
};

enum kthread_bits : unsigned long {
  KTHREAD_IS_PER_CPU = 0,
  KTHREAD_SHOULD_STOP = 1,
  KTHREAD_SHOULD_PARK = 2,
  KTHREAD_IS_PARKED = 3,
};

spinlock kthread_create_lock;
list_head kthread_create_list = {&kthread_create_list, &kthread_create_list};

kthread_state* to_kthread(task_struct* k) { return container_of(k->vfork_done, kthread_state, exited); }

// The record of a kernel thread that has not exited yet, else null.
kthread_state* to_live_kthread(task_struct* k) {
  completion* vfork = __atomic_load_n(&k->vfork_done, __ATOMIC_ACQUIRE);
  return vfork ? container_of(vfork, kthread_state, exited) : nullptr;
}

void all_cpus(cpumask* mask) {
  *mask = cpumask{};
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) mask->bits[cpu / 32] |= 1u << (cpu % 32);
}

void set_cpus_allowed_locked(task_struct* p, const cpumask* mask) {
  u32 flags = spin_lock_irqsave(&p->pi_lock);
  do_set_cpus_allowed(p, mask);
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_parkme(kthread_state* self) {
  __set_current_state(TASK_PARKED);
  while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->parked);
    schedule();
    __set_current_state(TASK_PARKED);
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

// The first code of every kernel thread.
int kthread(void* arg) {
  auto* create = static_cast<kthread_create_info*>(arg);
  // The request lives on the creator's stack and may be gone once completed.
  int (*threadfn)(void*) = create->threadfn;
  void* data = create->data;
  kthread_state self;
  self.flags = 0;
  self.cpu = 0;
  self.data = data;
  init_completion(&self.exited);
  init_completion(&self.parked);
  task_struct* cur = get_current();
  cur->vfork_done = &self.exited;

  __set_current_state(TASK_UNINTERRUPTIBLE);
  create->result = cur;
  complete(&create->done);
  schedule();

  int ret = -EINTR;
  if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
    __kthread_parkme(&self);
    ret = threadfn(data);
  }
  // The record must stay valid until the exit path signals exited.
  do_exit(ret);
}

void create_kthread(kthread_create_info* create) {
  long pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid < 0) {
    create->result = static_cast<task_struct*>(ERR_PTR(pid));
    complete(&create->done);
  }
}

// Binds p, inactive in state, to cpu; warns and leaves it when it is not.
void __kthread_bind(task_struct* p, unsigned int cpu, long state) {
  if (!wait_task_inactive(p, state)) {
    WARN_ON(1);
    return;
  }
  cpumask mask{};
  mask.bits[cpu / 32] = 1u << (cpu % 32);
  set_cpus_allowed_locked(p, &mask);
  p->flags |= TASK_F_THREAD_BOUND;
}

void __kthread_unpark(task_struct* k, kthread_state* kthread) {
  clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
  // Cleared here already, so that a new park request does not find a stale
  // parked bit.
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
    if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags)) __kthread_bind(k, kthread->cpu, TASK_PARKED);
    wake_up_state(k, TASK_PARKED);
  }
}

}  // namespace

// ---- Creation --------------------------------------------------------------------------

int tsk_fork_get_node(task_struct*) { return 0; }

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...) {
  kthread_create_info create;
  create.threadfn = threadfn;
  create.data = data;
  create.node = node;
  create.result = nullptr;
  init_completion(&create.done);

  spin_lock(&kthread_create_lock);
  list_add_tail(&create.list, &kthread_create_list);
  spin_unlock(&kthread_create_lock);
  wake_up_process(kthreadd_task);
  wait_for_completion(&create.done);

  task_struct* task = create.result;
  if (!IS_ERR(task)) {
    va_list args;
    va_start(args, namefmt);
    vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
    va_end(args);
    // kthreadd runs with the normal policy and priority, which nothing
    // changes, so the new thread has them already; it may run anywhere.
    WARN_ON(task->policy != SCHED_NORMAL);
    cpumask mask;
    all_cpus(&mask);
    set_cpus_allowed_locked(task, &mask);
  }
  return task;
}

task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt) {
  task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
  if (IS_ERR(p)) return p;
  kthread_state* kthread = to_kthread(p);
  set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
  kthread->cpu = cpu;
  // Leaves the uninterruptible start state for the parked one; the first
  // unpark binds it.
  kthread_park(p);
  return p;
}

void kthread_bind(task_struct* p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

int kthreadd(void*) {
  task_struct* tsk = get_current();
  strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
  ignore_signals(tsk);
  cpumask mask;
  all_cpus(&mask);
  set_cpus_allowed_locked(tsk, &mask);
  tsk->flags |= TASK_F_NOFREEZE;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    // The list is looked at under its lock: a creator on the other CPU may
    // be adding to it. One that adds after the look wakes this thread, whose
    // state is already set.
    spin_lock(&kthread_create_lock);
    bool idle = list_empty(&kthread_create_list);
    spin_unlock(&kthread_create_lock);
    if (idle) schedule();
    __set_current_state(TASK_RUNNING);
    spin_lock(&kthread_create_lock);
    while (!list_empty(&kthread_create_list)) {
      auto* create = list_entry(kthread_create_list.next, kthread_create_info, list);
      list_del_init(&create->list);
      spin_unlock(&kthread_create_lock);
      create_kthread(create);
      spin_lock(&kthread_create_lock);
    }
    spin_unlock(&kthread_create_lock);
  }
}

// ---- Stop, park, data ----------------------------------------------------------------------

namespace {

// The thread polls bits that another CPU sets: one atomic read of the word.
bool own_flag(int bit) { return __atomic_load_n(&to_kthread(get_current())->flags, __ATOMIC_ACQUIRE) >> bit & 1; }

}  // namespace

bool kthread_should_stop() { return own_flag(KTHREAD_SHOULD_STOP); }

bool kthread_should_park() { return own_flag(KTHREAD_SHOULD_PARK); }

bool kthread_freezable_should_stop(bool* was_frozen) {
  if (was_frozen) *was_frozen = false;
  return kthread_should_stop();
}

void* kthread_data(task_struct* k) { return to_kthread(k)->data; }

void kthread_parkme() { __kthread_parkme(to_kthread(get_current())); }

int kthread_park(task_struct* k) {
  kthread_state* kthread = to_live_kthread(k);
  if (!kthread) return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
    set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    if (k != get_current()) {
      wake_up_process(k);
      wait_for_completion(&kthread->parked);
    }
  }
  return 0;
}

void kthread_unpark(task_struct* k) {
  kthread_state* kthread = to_live_kthread(k);
  if (kthread) __kthread_unpark(k, kthread);
}

int kthread_stop(task_struct* k) {
  get_task_struct(k);
  kthread_state* kthread = to_live_kthread(k);
  if (kthread) {
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    __kthread_unpark(k, kthread);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
  }
  int ret = k->exit_code;
  put_task_struct(k);
  return ret;
}

// ---- One-thread work queue -----------------------------------------------------------------

void __init_kthread_worker(kthread_worker* worker, const char*, void*) {
  spin_lock_init(&worker->lock);
  INIT_LIST_HEAD(&worker->work_list);
  worker->task = nullptr;
  worker->current_work = nullptr;
}

int kthread_worker_fn(void* worker_ptr) {
  auto* worker = static_cast<kthread_worker*>(worker_ptr);
  WARN_ON(worker->task);
  worker->task = get_current();
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      spin_lock_irq(&worker->lock);
      worker->task = nullptr;
      spin_unlock_irq(&worker->lock);
      return 0;
    }
    kthread_work* work = nullptr;
    spin_lock_irq(&worker->lock);
    if (!list_empty(&worker->work_list)) {
      work = list_entry(worker->work_list.next, kthread_work, node);
      list_del_init(&work->node);
    }
    worker->current_work = work;
    spin_unlock_irq(&worker->lock);
    if (work) {
      __set_current_state(TASK_RUNNING);
      work->func(work);
    } else {
      schedule();
    }
  }
}

namespace {

void insert_kthread_work(kthread_worker* worker, kthread_work* work, list_head* pos) {
  list_add_tail(&work->node, pos);
  work->worker = worker;
  if (worker->task) wake_up_process(worker->task);
}

struct kthread_flush_work {
  kthread_work work;
  completion done;
};

void kthread_flush_work_fn(kthread_work* work) { complete(&container_of(work, kthread_flush_work, work)->done); }

void init_flush_work(kthread_flush_work* fwork) {
  init_kthread_work(&fwork->work, kthread_flush_work_fn);
  init_completion(&fwork->done);
}

}  // namespace

bool queue_kthread_work(kthread_worker* worker, kthread_work* work) {
  u32 flags = spin_lock_irqsave(&worker->lock);
  bool queued = list_empty(&work->node);
  if (queued) insert_kthread_work(worker, work, &worker->work_list);
  spin_unlock_irqrestore(&worker->lock, flags);
  return queued;
}

void flush_kthread_work(kthread_work* work) {
  kthread_flush_work fwork;
  init_flush_work(&fwork);
  for (;;) {
    kthread_worker* worker = __atomic_load_n(&work->worker, __ATOMIC_ACQUIRE);
    if (!worker) return;
    spin_lock_irq(&worker->lock);
    if (work->worker != worker) {
      spin_unlock_irq(&worker->lock);
      continue;
    }
    bool noop = false;
    if (!list_empty(&work->node)) insert_kthread_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work) insert_kthread_work(worker, &fwork.work, worker->work_list.next);
    else noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop) wait_for_completion(&fwork.done);
    return;
  }
}

void flush_kthread_worker(kthread_worker* worker) {
  kthread_flush_work fwork;
  init_flush_work(&fwork);
  queue_kthread_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}

}  // namespace zelvo
