// Asynchronous function calls: independent start-up and probe steps run in
// parallel on unbound workers; callers wait for them by sequence number
// (cookie), by domain, or for everything.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

using async_cookie_t = u64;
using async_func_t = void (*)(void* data, async_cookie_t cookie);

// Waiting for this cookie waits for everything.
inline constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ull;

struct async_domain {
  list_head node;     // not used here
  list_head domain;   // pending entries in cookie order
  unsigned registered : 1;
};

// A domain whose entries also count for async_synchronize_full.
inline void ASYNC_DOMAIN_INIT(async_domain* d, bool registered) {
  INIT_LIST_HEAD(&d->node);
  INIT_LIST_HEAD(&d->domain);
  d->registered = registered;
}

extern async_domain async_dfl_domain;

// Both may be called with interrupts disabled; the call's cookie.
async_cookie_t async_schedule(async_func_t func, void* data);
async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain);

void async_synchronize_full();
void async_synchronize_full_domain(async_domain* domain);
// Waits until every call with a smaller cookie has finished (default
// domain; a null domain means every registered domain).
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);
void async_unregister_domain(async_domain* domain);
// Whether the calling task is a worker running an asynchronous call.
bool current_is_async();

}  // namespace zelvo
