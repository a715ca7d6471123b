// What the two asynchronous I/O files share: context lookup and release,
// the request references and the run list, all taken or called as their
// comments in aio.cpp say.
#pragma once

#include <zelvo/aio.h>

namespace zelvo {

// A new context with its ring mapped, on the current address space's
// list; an error pointer (-EAGAIN, -ENOMEM) otherwise.
kioctx* ioctx_alloc(u32 nr_events);
kioctx* lookup_ioctx(u32 ctx_id);
aio_ring* aio_ring_of(kioctx* ctx);
io_event* aio_event_of(kioctx* ctx, u32 nr);
// Runs one request, with the context lock held (dropped around the run).
ssize_t aio_run_iocb(kiocb* iocb, u32* flags);
void put_ioctx(kioctx* ctx);
void io_destroy(kioctx* ctx);
// With the context lock held: drops a reference, 1 when it was the last.
int __aio_put_req(kioctx* ctx, kiocb* req);
// With the context lock held (flags: the saved interrupt state, updated as
// the lock is dropped and retaken); 1 when the run list refilled.
int __aio_run_iocbs(kioctx* ctx, u32* flags);
u32 aio_free_slots(kioctx* ctx);
kiocb* aio_get_batch_iocb(list_head* batch);
u32 kiocb_batch_refill(kioctx* ctx, list_head* batch, u32 want);
void kiocb_batch_free(kioctx* ctx, list_head* batch);
void aio_free_iocb(kiocb* req);

// Runs fn(arg) inside a block-I/O plug.
void aio_plug_run(void (*fn)(void*), void* arg);
template <typename Fn> void aio_plugged(Fn fn) {
  aio_plug_run([](void* a) { (*static_cast<Fn*>(a))(); }, &fn);
}

}  // namespace zelvo
