// Page accounting of protocol memory: socks charge whole pages to their
// protocol's pool ahead of use (the forward allocation) and return them
// when the forward allocation holds a page again. The pool has three
// limits: below the low one pressure ends, past the pressure one the
// protocol is told, past the high one only socks under their minimum
// buffers (or, for streams, those whose queue already fills the send
// buffer) get more.
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>

namespace zelvo {

namespace {

int pages_for(int size) { return (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }

int pool_pages(const proto* prot) { return atomic_read(prot->memory_allocated); }
long limit(const proto* prot, int which) { return prot->sysctl_mem[which]; }

void leave_memory_pressure(const proto* prot) {
  if (prot->memory_pressure && *prot->memory_pressure) *prot->memory_pressure = 0;
}

// Whether this sock is still under the least the protocol guarantees it.
bool under_minimum(const sock* sk, int kind) {
  const proto* prot = sk->sk_prot;
  if (kind == SK_MEM_RECV) return prot->sysctl_rmem && sk_rmem_alloc_get(sk) < prot->sysctl_rmem[0];
  if (!prot->sysctl_wmem) return false;
  int used = sk->sk_type == SOCK_STREAM ? sk->wmem_queued : atomic_read(&sk->sk_wmem_alloc);
  return used < prot->sysctl_wmem[0];
}

// Past the high limit's guarantee: allowed while the pool is not under
// pressure, or while every sock using as much as this one would fit.
bool fair_share(const sock* sk) {
  const proto* prot = sk->sk_prot;
  if (!prot->memory_pressure) return false;
  if (!*prot->memory_pressure) return true;
  long socks = prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : 0;
  if (socks < 0) socks = 0;
  int used = sk->wmem_queued + sk_rmem_alloc_get(sk) + sk->sk_forward_alloc;
  return limit(prot, 2) > socks * pages_for(used);
}

}  // namespace

bool sk_has_account(const sock* sk) { return sk->sk_prot && sk->sk_prot->memory_allocated && sk->sk_prot->sysctl_mem; }

void sk_stream_moderate_sndbuf(sock* sk) {
  if (sk->user_locks & SOCK_SNDBUF_LOCK) return;
  int half = sk->wmem_queued >> 1;
  int size = sk->sndbuf < half ? sk->sndbuf : half;
  sk->sndbuf = size > SOCK_MIN_SNDBUF ? size : SOCK_MIN_SNDBUF;
}

int __sk_mem_schedule(sock* sk, int size, int kind) {
  proto* prot = sk->sk_prot;
  int amt = pages_for(size);
  sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
  long allocated = atomic_add_return(amt, prot->memory_allocated);
  if (allocated <= limit(prot, 0)) {
    leave_memory_pressure(prot);
    return 1;
  }
  if (allocated > limit(prot, 1) && prot->enter_memory_pressure) prot->enter_memory_pressure(sk);
  if (allocated <= limit(prot, 2) && (under_minimum(sk, kind) || fair_share(sk))) return 1;
  if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
    sk_stream_moderate_sndbuf(sk);
    // A queue that fills the (shrunk) send buffer already will wait for
    // room anyway; refusing here would only stall it.
    if (sk->wmem_queued + size >= sk->sndbuf) return 1;
  }
  sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
  atomic_sub(amt, prot->memory_allocated);
  return 0;
}

void __sk_mem_reclaim(sock* sk) {
  proto* prot = sk->sk_prot;
  atomic_sub(sk->sk_forward_alloc / SK_MEM_QUANTUM, prot->memory_allocated);
  sk->sk_forward_alloc %= SK_MEM_QUANTUM;
  if (prot->memory_pressure && *prot->memory_pressure && pool_pages(prot) < limit(prot, 0)) *prot->memory_pressure = 0;
}

void sk_set_memalloc(sock* sk) {
  sock_set_flag(sk, SOCK_MEMALLOC);
  sk->sk_allocation |= __GFP_MEMALLOC;
  __atomic_add_fetch(&memalloc_socks, 1, __ATOMIC_RELAXED);
}

void sk_clear_memalloc(sock* sk) {
  sock_reset_flag(sk, SOCK_MEMALLOC);
  sk->sk_allocation &= ~__GFP_MEMALLOC;
  __atomic_sub_fetch(&memalloc_socks, 1, __ATOMIC_RELAXED);
  // Reserve pages it was charged would otherwise stay with the sock.
  if (WARN_ON(sk->sk_forward_alloc)) sk_mem_reclaim(sk);
}

// A page held by nobody but the fragment starts over; one with room left
// stays; anything else is let go for a fresh page, the largest order the
// allocation mode allows first.
bool sk_page_frag_refill(sock* sk, page_frag* pfrag) {
  constexpr u32 PAGE_FRAG_ORDER = 3;
  if (pfrag->frag_page) {
    if (page_count(pfrag->frag_page) == 1) {
      pfrag->offset = 0;
      return true;
    }
    if (pfrag->offset < pfrag->size) return true;
    put_page(pfrag->frag_page);
    pfrag->frag_page = nullptr;
  }
  u32 order = (sk->sk_allocation & __GFP_WAIT) ? PAGE_FRAG_ORDER : 0;
  for (;;) {
    gfp_t gfp = sk->sk_allocation;
    if (order) gfp |= __GFP_COMP | __GFP_NOWARN;
    pfrag->frag_page = alloc_pages(gfp, order);
    if (pfrag->frag_page) {
      pfrag->offset = 0;
      pfrag->size = PAGE_SIZE << order;
      return true;
    }
    if (!order) break;
    --order;
  }
  if (sk->sk_prot && sk->sk_prot->enter_memory_pressure) sk->sk_prot->enter_memory_pressure(sk);
  sk_stream_moderate_sndbuf(sk);
  return false;
}

}  // namespace zelvo
