// The reassembly-queue framework with a protocol of its own: chain limits,
// secret changes, eviction order and namespace exit.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/net/inet_frag.h>

#include "ktest_inet.h"
#include "../../kernel/sched/ktest_cpu1.h"

namespace zelvo {
namespace {

// A queue record as large as the memory counter's batch, so that each one
// reaches the shared value at once and the thresholds act exactly.
struct test_queue {
  frag_queue q;
  u32 key;
  u8 body[INET_FRAG_MEM_BATCH - sizeof(frag_queue) - sizeof(u32)];
};

static_assert(sizeof(test_queue) == INET_FRAG_MEM_BATCH);

frag_family tf;
int destroyed;

unsigned int key_chain(u32 key) { return (key ^ tf.rnd) & (INETFRAGS_HASHSZ - 1); }
unsigned int test_hash(frag_queue* q) { return key_chain(container_of(q, test_queue, q)->key); }
bool test_match(frag_queue* q, void* key) { return container_of(q, test_queue, q)->key == *static_cast<u32*>(key); }
void test_init(frag_queue* q, void* key) { container_of(q, test_queue, q)->key = *static_cast<u32*>(key); }
// Queues may be freed on either CPU.
void test_free(frag_queue*) { __atomic_fetch_add(&destroyed, 1, __ATOMIC_RELAXED); }
void test_expire(unsigned long data) {
  auto* q = reinterpret_cast<frag_queue*>(data);
  spin_lock(&q->lock);
  inet_frag_kill(q, &tf);
  spin_unlock(&q->lock);
  inet_frag_put(q, &tf);
}

// A family and a namespace state with a generous time-out and the given
// thresholds; torn down by the destructor.
struct fixture {
  frag_netns nf{};
  explicit fixture(int high = 1 << 30, int low = 1 << 29) {
    ktest::inet_up();  // timers
    tf.qsize = sizeof(test_queue);
    tf.hashfn = test_hash;
    tf.match = test_match;
    tf.constructor = test_init;
    tf.destructor = test_free;
    tf.frag_expire = test_expire;
    tf.secret_interval = 1000 * HZ;
    inet_frags_init(&tf);
    inet_frags_init_net(&nf);
    nf.timeout = 1000 * HZ;
    nf.high_thresh = high;
    nf.low_thresh = low;
    destroyed = 0;
  }
  ~fixture() {
    inet_frags_exit_net(&nf, &tf);
    inet_frags_fini(&tf);
  }
  // Finds or creates the queue of key and drops the reference at once.
  frag_queue* find(u32 key) {
    local_bh_disable();
    frag_queue* q = find_bh_off(key);
    local_bh_enable();
    return q;
  }
  frag_queue* find_bh_off(u32 key) {
    read_lock(&tf.lock);
    frag_queue* q = inet_frag_find(&nf, &tf, &key, key_chain(key));
    if (!IS_ERR_OR_NULL(q)) inet_frag_put(q, &tf);
    return q;
  }
};

KTEST(inet_frag_queue, chain_limit_and_secret_change) {
  fixture fx;
  // Keys equal modulo 64 share a chain whatever the secret.
  frag_queue* first = fx.find(5);
  for (u32 i = 1; i < INETFRAGS_MAXDEPTH; ++i) KASSERT(!IS_ERR_OR_NULL(fx.find(5 + 64 * i)));
  KEXPECT_EQ(fx.nf.nqueues, INETFRAGS_MAXDEPTH);
  KEXPECT_EQ(PTR_ERR(fx.find(5 + 64 * INETFRAGS_MAXDEPTH)), -ENOBUFS);
  KEXPECT_EQ(fx.find(5), first);  // queues already there are still found
  for (u32 key = 1000; key < 1064; ++key) fx.find(key);
  int queues = fx.nf.nqueues;
  // A new secret moves the queues to their new chains, where lookups find them.
  u32 old = tf.rnd;
  mod_timer(&tf.secret_timer, jiffies);
  for (int i = 0; i < 100 && tf.rnd == old; ++i) ktest::tick_once();
  KEXPECT(tf.rnd != old);
  KEXPECT_EQ(fx.find(5), first);
  for (u32 key = 1000; key < 1064; ++key) {
    frag_queue* q = fx.find(key);
    KEXPECT_EQ(container_of(q, test_queue, q)->key, key);
  }
  KEXPECT_EQ(fx.nf.nqueues, queues);
  for (u32 i = 0; i < INETFRAGS_HASHSZ; ++i) {
    frag_queue* q;
    list_for_each_entry(q, &tf.hash[i], list) KEXPECT_EQ(test_hash(q), i);
  }
}

KTEST(inet_frag_queue, evictor_takes_oldest_down_to_low_threshold) {
  // Ten queues of one batch each; above 8 batches the evictor brings the
  // memory down to 4.5 batches: the oldest six go, not one more.
  fixture fx(8 * INET_FRAG_MEM_BATCH, 9 * INET_FRAG_MEM_BATCH / 2);
  for (u32 key = 0; key < 8; ++key) fx.find(key);
  local_bh_disable();
  KEXPECT_EQ(inet_frag_evictor(&fx.nf, &tf, false), 0);  // not above the high threshold
  local_bh_enable();
  for (u32 key = 8; key < 10; ++key) fx.find(key);
  // A lookup refreshes nothing: age is creation order here.
  local_bh_disable();
  KEXPECT_EQ(inet_frag_evictor(&fx.nf, &tf, false), 6);
  local_bh_enable();
  KEXPECT_EQ(destroyed, 6);
  KEXPECT_EQ(fx.nf.nqueues, 4);
  KEXPECT_EQ(sum_frag_mem_limit(&fx.nf), 4 * INET_FRAG_MEM_BATCH);
  frag_queue* q;
  u32 key = 6;
  list_for_each_entry(q, &fx.nf.lru_list, lru_list) KEXPECT_EQ(container_of(q, test_queue, q)->key, key++);
  KEXPECT_EQ(key, 10u);
}

KTEST(inet_frag_queue, namespace_exit_frees_every_queue) {
  destroyed = 0;
  {
    fixture fx;
    for (u32 key = 0; key < 20; ++key) fx.find(key);
    KEXPECT_EQ(sum_frag_mem_limit(&fx.nf), 20 * INET_FRAG_MEM_BATCH);
  }
  KEXPECT_EQ(destroyed, 20);
}

// Both CPUs look up the same new key at once, each creating a queue where
// it finds none: the one that comes second into the table must take the
// other's and free its own, so each key ends with one queue, known to both.
// The CPUs go key by key in step, so that their lookups overlap.
constexpr u32 RACED_KEYS = 200;

struct raced_lookups {
  fixture* fx;
  frag_queue* found[2][RACED_KEYS];
  u32 next;    // the key both may look up now (CPU 0 moves it on)
  u32 done_1;  // keys CPU 1 has looked up
};

bool wait_until(const u32* word, u32 value) {
  for (int i = 0; i < 10000000; ++i) {
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) >= value) return true;
    checkpoint();
  }
  return false;
}

// On CPU 1, in a cross-CPU call: bottom halves cannot run there meanwhile.
void look_up_on_cpu1(void* arg) {
  auto* r = static_cast<raced_lookups*>(arg);
  for (u32 key = 0; key < RACED_KEYS; ++key) {
    if (!wait_until(&r->next, key + 1)) return;
    r->found[1][key] = r->fx->find_bh_off(key);
    __atomic_store_n(&r->done_1, key + 1, __ATOMIC_RELEASE);
  }
}

KTEST(inet_frag_queue, both_cpus_creating_one_key_share_its_queue) {
  fixture fx;
  ktest::with_cpu1([&fx] {
    static raced_lookups r;
    r = {&fx, {}, 0, 0};
    static call_single_data call;
    call = call_single_data{};
    call.func = look_up_on_cpu1;
    call.info = &r;
    __smp_call_function_single(1, &call, 0);
    for (u32 key = 0; key < RACED_KEYS; ++key) {
      __atomic_store_n(&r.next, key + 1, __ATOMIC_RELEASE);
      r.found[0][key] = fx.find(key);
      KASSERT(wait_until(&r.done_1, key + 1));
    }
    for (u32 key = 0; key < RACED_KEYS; ++key) {
      KEXPECT(!IS_ERR_OR_NULL(r.found[0][key]));
      KEXPECT_EQ(r.found[1][key], r.found[0][key]);
    }
  });
  KEXPECT_EQ(fx.nf.nqueues, static_cast<int>(RACED_KEYS));
  KEXPECT_EQ(sum_frag_mem_limit(&fx.nf), static_cast<int>(RACED_KEYS * INET_FRAG_MEM_BATCH));
  u32 listed = 0;
  frag_queue* q;
  list_for_each_entry(q, &fx.nf.lru_list, lru_list) listed++;
  KEXPECT_EQ(listed, RACED_KEYS);
}

}  // namespace
}  // namespace zelvo
