// Asynchronous I/O contexts: the completion ring mapped into the process,
// request blocks admitted only while the ring has room for their events,
// completion from any context, the retry of kicked requests on the "aio"
// workqueue in the owner's address space, and teardown with the address
// space.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/eventfd.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mman.h>
#include <zelvo/mmu_context.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "aio_internal.h"

namespace zelvo {

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;

namespace {

spinlock aio_nr_lock;
kmem_cache* kiocb_cachep;
kmem_cache* kioctx_cachep;
workqueue* aio_wq;

constexpr u32 AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(io_event);
constexpr u32 AIO_EVENTS_OFFSET = sizeof(aio_ring) / sizeof(io_event);
constexpr u32 KIOCB_BATCH_SIZE = 32;

}  // namespace

aio_ring* aio_ring_of(kioctx* ctx) { return static_cast<aio_ring*>(page_address(ctx->ring_info.ring_pages[0])); }

io_event* aio_event_of(kioctx* ctx, u32 nr) {
  u32 pos = nr + AIO_EVENTS_OFFSET;
  auto* base = static_cast<io_event*>(page_address(ctx->ring_info.ring_pages[pos / AIO_EVENTS_PER_PAGE]));
  return base + pos % AIO_EVENTS_PER_PAGE;
}

namespace {

aio_ring* ring_header(kioctx* ctx) { return aio_ring_of(ctx); }
io_event* ring_event(kioctx* ctx, u32 nr) { return aio_event_of(ctx, nr); }

// ---- The ring ---------------------------------------------------------------------------

void aio_free_ring(kioctx* ctx) {
  aio_ring_info* info = &ctx->ring_info;
  for (long i = 0; i < info->nr_pages; ++i) put_page(info->ring_pages[i]);
  if (info->mmap_size) {
    vm_munmap(info->mmap_base, info->mmap_size);
    info->mmap_size = 0;
  }
  if (info->ring_pages && info->ring_pages != info->internal_pages) kfree(info->ring_pages);
  info->ring_pages = nullptr;
  info->nr_pages = 0;
}

int aio_setup_ring(kioctx* ctx) {
  aio_ring_info* info = &ctx->ring_info;
  u32 nr_events = ctx->max_reqs + 2;
  u32 size = sizeof(aio_ring) + nr_events * sizeof(io_event);
  u32 nr_pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
  nr_events = (nr_pages * PAGE_SIZE - sizeof(aio_ring)) / sizeof(io_event);
  info->nr = 0;
  info->ring_pages = info->internal_pages;
  if (nr_pages > AIO_RING_PAGES) {
    info->ring_pages = static_cast<page**>(kzalloc(nr_pages * sizeof(page*), GFP_KERNEL));
    if (!info->ring_pages) return -ENOMEM;
  }
  info->mmap_size = nr_pages * PAGE_SIZE;
  info->mmap_base = vm_mmap(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, 0);
  if (IS_ERR_VALUE(info->mmap_base)) {
    info->mmap_size = 0;
    aio_free_ring(ctx);
    return -ENOMEM;
  }
  mm_struct* mm = get_current()->mm;
  down_read(&mm->mmap_sem);
  long got = get_user_pages(get_current(), mm, info->mmap_base, nr_pages, 1, 0, info->ring_pages, nullptr);
  up_read(&mm->mmap_sem);
  info->nr_pages = got > 0 ? got : 0;
  if (got != static_cast<long>(nr_pages)) {
    aio_free_ring(ctx);
    return -ENOMEM;
  }
  ctx->user_id = info->mmap_base;
  info->nr = nr_events;
  info->tail = 0;
  aio_ring* ring = ring_header(ctx);
  ring->id = ctx->user_id;
  ring->nr = nr_events;
  ring->head = ring->tail = 0;
  ring->magic = AIO_RING_MAGIC;
  ring->compat_features = 1;
  ring->incompat_features = 0;
  ring->header_length = sizeof(aio_ring);
  return 0;
}

// ---- Contexts -----------------------------------------------------------------------------

void ctx_rcu_free(rcu_head* head) { kmem_cache_free(kioctx_cachep, container_of(head, kioctx, rcu_head)); }

void __put_ioctx(kioctx* ctx) {
  cancel_delayed_work_sync(&ctx->wq);
  // The ring is unmapped only by its own process; teardown cleared the size.
  if (ctx->ring_info.mmap_size && get_current()->mm != ctx->mm) ctx->ring_info.mmap_size = 0;
  aio_free_ring(ctx);
  mmdrop(ctx->mm);
  ctx->mm = nullptr;
  spin_lock(&aio_nr_lock);
  aio_nr -= ctx->max_reqs;
  spin_unlock(&aio_nr_lock);
  call_rcu_sched(&ctx->rcu_head, ctx_rcu_free);
}

void aio_kick_handler(work_struct* work);
void kill_ctx(kioctx* ctx);

}  // namespace

kioctx* ioctx_alloc(u32 nr_events) {
  mm_struct* mm = get_current()->mm;
  if (nr_events > aio_max_nr) return static_cast<kioctx*>(ERR_PTR(-EAGAIN));
  auto* ctx = static_cast<kioctx*>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
  if (!ctx) return static_cast<kioctx*>(ERR_PTR(-ENOMEM));
  ctx->max_reqs = nr_events;
  atomic_inc(&mm->mm_count);
  ctx->mm = mm;
  atomic_set(&ctx->users, 2);
  spin_lock_init(&ctx->ctx_lock);
  spin_lock_init(&ctx->ring_info.ring_lock);
  init_waitqueue_head(&ctx->wait);
  INIT_LIST_HEAD(&ctx->active_reqs);
  INIT_LIST_HEAD(&ctx->run_list);
  INIT_DELAYED_WORK(&ctx->wq, aio_kick_handler);
  if (aio_setup_ring(ctx) < 0) {
    mmdrop(mm);
    kmem_cache_free(kioctx_cachep, ctx);
    return static_cast<kioctx*>(ERR_PTR(-ENOMEM));
  }
  spin_lock(&aio_nr_lock);
  if (aio_nr + nr_events > aio_max_nr || aio_nr + nr_events < aio_nr) {
    spin_unlock(&aio_nr_lock);
    aio_free_ring(ctx);
    mmdrop(mm);
    kmem_cache_free(kioctx_cachep, ctx);
    return static_cast<kioctx*>(ERR_PTR(-EAGAIN));
  }
  aio_nr += ctx->max_reqs;
  spin_unlock(&aio_nr_lock);
  spin_lock(&mm->ioctx_lock);
  hlist_add_head_rcu(&ctx->list, &mm->ioctx_list);
  spin_unlock(&mm->ioctx_lock);
  return ctx;
}

namespace {

// Marks the context dead, cancels what can be cancelled and waits until
// every active request is released.
void kill_ctx(kioctx* ctx) {
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  ctx->dead = 1;
  while (!list_empty(&ctx->active_reqs)) {
    kiocb* iocb = list_entry(ctx->active_reqs.next, kiocb, ki_list);
    list_del_init(&iocb->ki_list);
    __atomic_fetch_or(&iocb->ki_flags, 1u << KIF_CANCELLED, __ATOMIC_ACQ_REL);
    auto cancel = iocb->ki_cancel;
    if (cancel) {
      iocb->ki_users++;
      spin_unlock_irqrestore(&ctx->ctx_lock, flags);
      io_event res{};
      cancel(iocb, &res);
      flags = spin_lock_irqsave(&ctx->ctx_lock);
      __aio_put_req(ctx, iocb);
    }
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(&ctx->wait, &wait);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&ctx->reqs_active, __ATOMIC_ACQUIRE)) break;
    io_schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&ctx->wait, &wait);
}

}  // namespace

void put_ioctx(kioctx* ctx) {
  if (!atomic_dec_return(&ctx->users)) __put_ioctx(ctx);
}

kioctx* lookup_ioctx(u32 ctx_id) {
  mm_struct* mm = get_current()->mm;
  kioctx* ret = nullptr;
  rcu_read_lock();
  kioctx* ctx;
  hlist_for_each_entry(ctx, &mm->ioctx_list, list) {
    if (ctx->user_id == ctx_id && !ctx->dead) {
      // Only while someone still holds it.
      int users = atomic_read(&ctx->users);
      while (users && atomic_cmpxchg(&ctx->users, users, users + 1) != users) users = atomic_read(&ctx->users);
      if (users) ret = ctx;
      break;
    }
  }
  rcu_read_unlock();
  return ret;
}

void io_destroy(kioctx* ioctx) {
  mm_struct* mm = get_current()->mm;
  spin_lock(&mm->ioctx_lock);
  int was_dead = ioctx->dead;
  ioctx->dead = 1;
  if (!was_dead) hlist_del_rcu(&ioctx->list);
  spin_unlock(&mm->ioctx_lock);
  if (!was_dead) put_ioctx(ioctx);
  kill_ctx(ioctx);
  wake_up_all(&ioctx->wait);
}

void exit_aio(mm_struct* mm) {
  while (!hlist_empty(&mm->ioctx_list)) {
    kioctx* ctx = hlist_entry(mm->ioctx_list.first, kioctx, list);
    hlist_del_rcu(&ctx->list);
    kill_ctx(ctx);
    if (atomic_read(&ctx->users) != 1)
      printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n", atomic_read(&ctx->users), ctx->dead,
             ctx->reqs_active);
    // The mapping goes with the address space.
    ctx->ring_info.mmap_size = 0;
    put_ioctx(ctx);
  }
}

// ---- Requests --------------------------------------------------------------------------

kiocb* aio_alloc_iocb(kioctx* ctx) {
  auto* req = static_cast<kiocb*>(kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL));
  if (!req) return nullptr;
  INIT_LIST_HEAD(&req->ki_run_list);
  INIT_LIST_HEAD(&req->ki_list);
  INIT_LIST_HEAD(&req->ki_batch);
  req->ki_users = 2;
  req->ki_key = 0;
  req->ki_ctx = ctx;
  return req;
}

void aio_free_iocb(kiocb* req) { kmem_cache_free(kiocb_cachep, req); }

void really_put_req(kioctx* ctx, kiocb* req) {
  if (req->ki_dtor) req->ki_dtor(req);
  if (req->ki_iovec != &req->ki_inline_vec) kfree(req->ki_iovec);
  aio_free_iocb(req);
  ctx->reqs_active--;
  if (!ctx->reqs_active && ctx->dead) wake_up_all(&ctx->wait);
}

int __aio_put_req(kioctx* ctx, kiocb* req) {
  req->ki_users--;
  BUG_ON(req->ki_users < 0);
  if (req->ki_users) return 0;
  list_del(&req->ki_list);
  req->ki_cancel = nullptr;
  req->ki_retry = nullptr;
  // The file and eventfd references may sleep to drop: fput defers, and
  // the eventfd put only frees.
  if (req->ki_filp) fput(req->ki_filp);
  req->ki_filp = nullptr;
  if (req->ki_eventfd) eventfd_ctx_put(req->ki_eventfd);
  req->ki_eventfd = nullptr;
  really_put_req(ctx, req);
  return 1;
}

int aio_put_req(kiocb* req) {
  kioctx* ctx = req->ki_ctx;
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  int ret = __aio_put_req(ctx, req);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  return ret;
}

// Free slots the ring can promise: its size less one, less the events not
// yet read, less the requests still active. The head is written by user
// space, so it is taken modulo the ring size and a result below zero
// counts as none: a scribbled head can only refuse requests, never admit
// more than the trusted tail and active count allow.
u32 aio_free_slots(kioctx* ctx) {
  aio_ring_info* info = &ctx->ring_info;
  u32 head = __atomic_load_n(&ring_header(ctx)->head, __ATOMIC_ACQUIRE) % info->nr;
  u32 unread = (info->tail + info->nr - head) % info->nr;
  s64 avail = static_cast<s64>(info->nr) - 1 - unread - ctx->reqs_active;
  return avail > 0 ? static_cast<u32>(avail) : 0;
}

// ---- Completion and retries ---------------------------------------------------------------

int aio_complete(kiocb* iocb, s32 res, s32 res2) {
  if (is_sync_kiocb(iocb)) {
    BUG_ON(iocb->ki_users != 1);
    iocb->ki_user_data = static_cast<u64>(static_cast<s64>(res));
    __atomic_store_n(&iocb->ki_users, 0, __ATOMIC_RELEASE);
    wake_up_process(iocb->ki_obj.tsk);
    return 1;
  }
  kioctx* ctx = iocb->ki_ctx;
  aio_ring_info* info = &ctx->ring_info;
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  if (iocb->ki_run_list.prev && !list_empty(&iocb->ki_run_list)) list_del_init(&iocb->ki_run_list);
  if (!(__atomic_load_n(&iocb->ki_flags, __ATOMIC_ACQUIRE) & (1u << KIF_CANCELLED))) {
    u32 tail = info->tail;
    io_event* ev = ring_event(ctx, tail);
    ev->obj = iocb->ki_obj.user;
    ev->data = iocb->ki_user_data;
    ev->res = res;
    ev->res2 = res2;
    if (++tail >= info->nr) tail = 0;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    info->tail = tail;
    __atomic_store_n(&ring_header(ctx)->tail, tail, __ATOMIC_RELEASE);
    if (iocb->ki_eventfd) eventfd_signal(iocb->ki_eventfd, 1);
  }
  int ret = __aio_put_req(ctx, iocb);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (waitqueue_active(&ctx->wait)) wake_up(&ctx->wait);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  return ret;
}

namespace {

void aio_queue_work(kioctx* ctx) {
  u32 delay = waitqueue_active(&ctx->wait) ? 1 : HZ / 10;
  queue_delayed_work(aio_wq, &ctx->wq, delay);
}

bool is_restart_code(ssize_t ret) {
  return ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK;
}

}  // namespace

// Runs one request; called and returning with the context lock held.
ssize_t aio_run_iocb(kiocb* iocb, u32* flags) {
  kioctx* ctx = iocb->ki_ctx;
  auto retry = iocb->ki_retry;
  if (!retry) {
    printk("aio_run_iocb: iocb->ki_retry = NULL\n");
    return 0;
  }
  __atomic_fetch_and(&iocb->ki_flags, ~(1u << KIF_KICKED), __ATOMIC_ACQ_REL);
  // While it runs, a kick only sets the flag.
  iocb->ki_run_list.next = iocb->ki_run_list.prev = nullptr;
  spin_unlock_irqrestore(&ctx->ctx_lock, *flags);
  ssize_t ret;
  if (__atomic_load_n(&iocb->ki_flags, __ATOMIC_ACQUIRE) & (1u << KIF_CANCELLED)) {
    ret = -EINTR;
    aio_complete(iocb, static_cast<s32>(ret), 0);
  } else {
    ret = retry(iocb);
    if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED) {
      if (is_restart_code(ret)) ret = -EINTR;
      aio_complete(iocb, static_cast<s32>(ret), 0);
    }
  }
  *flags = spin_lock_irqsave(&ctx->ctx_lock);
  if (ret == -EIOCBRETRY) {
    INIT_LIST_HEAD(&iocb->ki_run_list);
    if (__atomic_load_n(&iocb->ki_flags, __ATOMIC_ACQUIRE) & (1u << KIF_KICKED)) {
      list_add_tail(&iocb->ki_run_list, &ctx->run_list);
      aio_queue_work(ctx);
    }
  }
  return ret;
}

int __aio_run_iocbs(kioctx* ctx, u32* flags) {
  list_head run_list;
  INIT_LIST_HEAD(&run_list);
  if (!list_empty(&ctx->run_list)) {
    run_list.next = ctx->run_list.next;
    run_list.prev = ctx->run_list.prev;
    run_list.next->prev = &run_list;
    run_list.prev->next = &run_list;
    INIT_LIST_HEAD(&ctx->run_list);
  }
  while (!list_empty(&run_list)) {
    kiocb* iocb = list_entry(run_list.next, kiocb, ki_run_list);
    list_del(&iocb->ki_run_list);
    iocb->ki_users++;
    aio_run_iocb(iocb, flags);
    __aio_put_req(ctx, iocb);
  }
  return list_empty(&ctx->run_list) ? 0 : 1;
}

namespace {

void aio_kick_handler(work_struct* work) {
  kioctx* ctx = container_of(container_of(work, delayed_work, work), kioctx, wq);
  u32 old_fs = get_fs();
  set_fs(USER_DS);
  use_mm(ctx->mm);
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  int requeue = __aio_run_iocbs(ctx, &flags);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  unuse_mm(ctx->mm);
  set_fs(old_fs);
  if (requeue) queue_delayed_work(aio_wq, &ctx->wq, 0);
}

}  // namespace

void kick_iocb(kiocb* iocb) {
  if (is_sync_kiocb(iocb)) {
    __atomic_fetch_or(&iocb->ki_flags, 1u << KIF_KICKED, __ATOMIC_ACQ_REL);
    wake_up_process(iocb->ki_obj.tsk);
    return;
  }
  kioctx* ctx = iocb->ki_ctx;
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  bool queue = false;
  u32 was = __atomic_fetch_or(&iocb->ki_flags, 1u << KIF_KICKED, __ATOMIC_ACQ_REL);
  if (!(was & (1u << KIF_KICKED)) && iocb->ki_run_list.prev && list_empty(&iocb->ki_run_list)) {
    list_add_tail(&iocb->ki_run_list, &ctx->run_list);
    queue = true;
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  if (queue) aio_queue_work(ctx);
}

// ---- Start-up --------------------------------------------------------------------------------

int aio_setup() {
  if (kiocb_cachep) return 0;
  spin_lock_init(&aio_nr_lock);
  kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  aio_wq = alloc_workqueue("aio", 0, 1);
  if (!aio_wq) panic("aio: unable to create the workqueue");
  return 0;
}
device_initcall(aio_setup);

kiocb* aio_get_batch_iocb(list_head* batch) {
  if (list_empty(batch)) return nullptr;
  kiocb* req = list_entry(batch->next, kiocb, ki_batch);
  list_del(&req->ki_batch);
  return req;
}

// Allocates up to want blocks and admits as many as the ring has room for.
u32 kiocb_batch_refill(kioctx* ctx, list_head* batch, u32 want) {
  u32 allocated = 0;
  for (; allocated < want && allocated < KIOCB_BATCH_SIZE; ++allocated) {
    kiocb* req = aio_alloc_iocb(ctx);
    if (!req) break;
    list_add(&req->ki_batch, batch);
  }
  if (!allocated) return 0;
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  u32 avail = aio_free_slots(ctx);
  while (allocated > avail) {
    kiocb* req = aio_get_batch_iocb(batch);
    aio_free_iocb(req);
    --allocated;
  }
  kiocb* req;
  list_for_each_entry(req, batch, ki_batch) {
    list_add(&req->ki_list, &ctx->active_reqs);
    ctx->reqs_active++;
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  return allocated;
}

void kiocb_batch_free(kioctx* ctx, list_head* batch) {
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  while (!list_empty(batch)) {
    kiocb* req = aio_get_batch_iocb(batch);
    list_del(&req->ki_list);
    aio_free_iocb(req);
    ctx->reqs_active--;
  }
  if (!ctx->reqs_active && ctx->dead) wake_up_all(&ctx->wait);
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

void aio_plug_run(void (*fn)(void*), void* arg) {
  blk_plug plug;
  blk_start_plug(&plug);
  fn(arg);
  blk_finish_plug(&plug);
}

}  // namespace zelvo
