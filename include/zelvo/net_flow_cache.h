// The flow cache: per CPU and per flow, the result of an expensive lookup
// (the resolver's), invalidated all at once by bumping flow_cache_genid.
// Lookups take no lock and never free; stale entries are destroyed later
// by a work item.
#pragma once

#include <asm/atomic.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct flow_key;
struct flow_cache_ops;

// Embedded in a cached object.
struct flow_cache_object {
  const flow_cache_ops* ops;
};

struct flow_cache_ops {
  // The object with a new reference, or null once it can no longer be used.
  flow_cache_object* (*get)(flow_cache_object* flo);
  // Non-zero while the object is valid.
  int (*check)(flow_cache_object* flo);
  // Drops the cache's reference.
  void (*del)(flow_cache_object* flo);
};

// Resolves a flow: an object with two references (the cache's and the
// caller's), null, or an error pointer. old_obj (the cache's reference)
// passes to the resolver.
using flow_resolve_t = flow_cache_object* (*)(net* n, const flow_key* key, u16 family, u8 dir,
                                              flow_cache_object* old_obj, void* ctx);

extern atomic_t flow_cache_genid;

flow_cache_object* flow_cache_lookup(net* n, const flow_key* key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void* ctx);
// Removes every invalid entry on every online CPU and waits for them all.
void flow_cache_flush();
void flow_cache_flush_deferred();
int flow_cache_init_global();

// Key words cached for a family; 0 when the family is not cached.
u32 flow_key_size(u16 family);
// Entries cached on a CPU, for the tests and statistics.
int flow_cache_count(int cpu);
// The ten-minute re-seed: every CPU renews its seed and empties its table
// at its next lookup. data is the cache record (0: the global one).
void flow_cache_new_hashrnd(unsigned long data);

}  // namespace zelvo
