// The flow cache: hits without the resolver, the generation invalidating
// every entry, cached nulls, uncached families, errors leaving stale
// placeholders, the shrink at the high watermark, the re-seed and the
// flush of invalid entries only.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/smp.h>
#include <zelvo/workqueue.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

struct test_object {
  flow_cache_object flo;
  int refs;
  bool valid;
  bool usable;
};

flow_cache_object* obj_get(flow_cache_object* flo) {
  auto* o = container_of(flo, test_object, flo);
  if (!o->usable) return nullptr;
  o->refs++;
  return flo;
}
int obj_check(flow_cache_object* flo) { return container_of(flo, test_object, flo)->valid; }
void obj_del(flow_cache_object* flo) { container_of(flo, test_object, flo)->refs--; }
const flow_cache_ops test_ops = {.get = obj_get, .check = obj_check, .del = obj_del};

// The resolver hands out the object of its context (two references), null
// or an error, and counts its calls and the old objects it was given.
struct resolver_ctx {
  test_object* object;
  int error;
  int calls;
  int old_given;
};

flow_cache_object* resolve(net*, const flow_key*, u16, u8, flow_cache_object* old, void* ctx) {
  auto* r = static_cast<resolver_ctx*>(ctx);
  r->calls++;
  if (old) {
    r->old_given++;
    old->ops->del(old);
  }
  if (r->error) return static_cast<flow_cache_object*>(ERR_PTR(r->error));
  if (!r->object) return nullptr;
  r->object->refs += 2;
  return &r->object->flo;
}

flow_key key_of(u32 n) {
  flow_key k = {};
  k.daddr = n;
  k.saddr = 0x0100000a;
  return k;
}

// Runs the garbage work so that collected objects lose their reference.
void collect() { flush_scheduled_work(); }

KTEST(flow_cache, hits_generations_nulls_errors_and_uncached_families) {
  ktest::net_up();
  KASSERT_EQ(flow_cache_init_global(), 0);
  test_object obj = {{&test_ops}, 0, true, true};
  resolver_ctx r = {&obj, 0, 0, 0};
  int cpu = smp_processor_id();
  flow_cache_new_hashrnd(0);  // the first lookup empties this CPU's table
  flow_key k = key_of(0x0200000a);

  // Miss, then hit: the resolver runs once; each caller gets a reference.
  KEXPECT(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &r) == &obj.flo);
  KEXPECT(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &r) == &obj.flo);
  KEXPECT_EQ(r.calls, 1);
  KEXPECT_EQ(obj.refs, 3);  // the cache's and the two callers'
  // Another direction is another flow.
  KEXPECT(flow_cache_lookup(&init_net, &k, 2, 1, resolve, &r) == &obj.flo);
  KEXPECT_EQ(r.calls, 2);

  // A new generation: the old object is dropped and the resolver asked again.
  atomic_inc(&flow_cache_genid);
  int before = obj.refs;
  KEXPECT(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &r) == &obj.flo);
  KEXPECT_EQ(r.calls, 3);
  KEXPECT_EQ(r.old_given, 0);
  KEXPECT_EQ(obj.refs, before - 1 + 2);

  // An object that can no longer be got goes back to the resolver, which
  // receives the cache's reference.
  obj.usable = false;
  KEXPECT(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &r) == &obj.flo);
  KEXPECT_EQ(r.calls, 4);
  KEXPECT_EQ(r.old_given, 1);
  obj.usable = true;

  // A null result is cached until the generation moves on.
  flow_key knull = key_of(0x0300000a);
  resolver_ctx none = {nullptr, 0, 0, 0};
  KEXPECT(flow_cache_lookup(&init_net, &knull, 2, 0, resolve, &none) == nullptr);
  KEXPECT(flow_cache_lookup(&init_net, &knull, 2, 0, resolve, &none) == nullptr);
  KEXPECT_EQ(none.calls, 1);
  atomic_inc(&flow_cache_genid);
  KEXPECT(flow_cache_lookup(&init_net, &knull, 2, 0, resolve, &none) == nullptr);
  KEXPECT_EQ(none.calls, 2);

  // An error is returned and leaves a stale placeholder: asked again next time.
  flow_key kerr = key_of(0x0400000a);
  resolver_ctx failing = {nullptr, -EAGAIN, 0, 0};
  int count = flow_cache_count(cpu);
  for (int i = 0; i < 2; ++i) KEXPECT_EQ(PTR_ERR(flow_cache_lookup(&init_net, &kerr, 2, 0, resolve, &failing)), -EAGAIN);
  KEXPECT_EQ(failing.calls, 2);
  KEXPECT_EQ(flow_cache_count(cpu), count + 1);

  // Families that are not cached: the resolver every time, nothing kept,
  // the cache's reference dropped at once.
  test_object other = {{&test_ops}, 0, true, true};
  resolver_ctx r2 = {&other, 0, 0, 0};
  count = flow_cache_count(cpu);
  for (int i = 0; i < 3; ++i) KEXPECT(flow_cache_lookup(&init_net, &k, 17, 0, resolve, &r2) == &other.flo);
  KEXPECT_EQ(r2.calls, 3);
  KEXPECT_EQ(other.refs, 3);
  KEXPECT_EQ(flow_cache_count(cpu), count);

  // The flush removes only invalid entries: bump the generation, make a
  // fresh entry, flush: the fresh one stays a hit.
  atomic_inc(&flow_cache_genid);
  flow_key kfresh = key_of(0x0500000a);
  resolver_ctx fresh = {&obj, 0, 0, 0};
  flow_cache_lookup(&init_net, &kfresh, 2, 0, resolve, &fresh);
  flow_cache_flush();
  KEXPECT_EQ(flow_cache_count(cpu), 1);
  flow_cache_lookup(&init_net, &kfresh, 2, 0, resolve, &fresh);
  KEXPECT_EQ(fresh.calls, 1);
  // The re-seed empties the table at the next lookup.
  flow_cache_new_hashrnd(0);
  flow_cache_lookup(&init_net, &kfresh, 2, 0, resolve, &fresh);
  KEXPECT_EQ(fresh.calls, 2);
  KEXPECT_EQ(flow_cache_count(cpu), 1);
  // With everything invalid, flushed and collected, only the callers'
  // references remain: one per lookup that returned the object.
  atomic_inc(&flow_cache_genid);
  flow_cache_flush();
  collect();
  KEXPECT_EQ(flow_cache_count(cpu), 0);
  KEXPECT_EQ(obj.refs, 8);
}

KTEST(flow_cache, the_entry_past_the_high_watermark_shrinks_to_two_per_bucket) {
  ktest::net_up();
  KASSERT_EQ(flow_cache_init_global(), 0);
  int cpu = smp_processor_id();
  flow_cache_new_hashrnd(0);
  resolver_ctx none = {nullptr, 0, 0, 0};
  flow_key k0 = key_of(0x10000000);
  flow_cache_lookup(&init_net, &k0, 2, 0, resolve, &none);  // takes the new seed
  KEXPECT_EQ(flow_cache_count(cpu), 1);
  for (u32 i = 1; i <= 4096; ++i) {
    flow_key k = key_of(0x10000000 + i);
    flow_cache_lookup(&init_net, &k, 2, 0, resolve, &none);
  }
  KEXPECT_EQ(flow_cache_count(cpu), 4097);
  flow_key last = key_of(0x20000000);
  flow_cache_lookup(&init_net, &last, 2, 0, resolve, &none);
  KEXPECT(flow_cache_count(cpu) <= 2048 + 1);
  KEXPECT(flow_cache_count(cpu) > 1024);
  // The new entry is cached after the shrink.
  int calls = none.calls;
  flow_cache_lookup(&init_net, &last, 2, 0, resolve, &none);
  KEXPECT_EQ(none.calls, calls);
  flow_cache_new_hashrnd(0);
  flow_cache_lookup(&init_net, &last, 2, 0, resolve, &none);
  collect();
}

}  // namespace
}  // namespace zelvo
