// Randomised runs of the page allocator and the kmalloc classes against a
// reference model: live allocations never overlap and keep their contents,
// the page counts add up, and all memory comes back once everything is
// freed. One run is on the boot CPU alone; the other has both CPUs allocate
// and free at once against one model, interleaved by the board at check
// points or, in its parallel mode, truly at once.
#include <asm/irqflags.h>
#include <zelvo/cpumask.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

#include "slab.h"

namespace zelvo {
namespace {

struct live_block {
  u8* addr;
  u32 size;
  int order;  // page order, or -1 for kmalloc
  u8 fill;
};

constexpr int MAX_LIVE = 400;

struct xorshift {
  u32 state;
  u32 next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Every live allocation of a run, shared by the CPUs that allocate and free,
// with what the run found so far.
struct stress_model {
  spinlock lock;
  live_block live[MAX_LIVE];
  int nr_live;
  int reserved;  // slots promised to allocations in flight
  u32 changes;   // registrations and removals so far
  int last_cpu;  // the CPU of the last registration
  u32 alternations;  // registrations by another CPU than the one before
  u32 interleaved;   // allocations during which the other CPU changed the model
  u32 allocations[NR_CPUS];
  int overlaps, corrupted, wrong_class;
};

stress_model model;

void reset_model() {
  memset(&model, 0, sizeof(model));
  model.last_cpu = -1;
}

int live_count() { return __atomic_load_n(&model.nr_live, __ATOMIC_RELAXED); }

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

long free_pages_counted() { return static_cast<long>(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES)); }

long buddy_pages() {
  long n = 0;
  for (u32 order = 0; order < MAX_ORDER; ++order) n += static_cast<long>(normal_zone()->free_area[order].nr_free) << order;
  return n;
}

// Every page of the zone is free (buddy or an online CPU's list), in a
// slab, or in a live page block of the model. Callers hold every CPU
// outside the allocator.
long accounted_pages() {
  zone* z = normal_zone();
  long n = free_pages_counted() + static_cast<long>(zone_page_state_snapshot(z, NR_SLAB_UNRECLAIMABLE)) +
           static_cast<long>(zone_page_state_snapshot(z, NR_SLAB_RECLAIMABLE));
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_online(cpu)) n += z->pageset[cpu].count;
  for (int i = 0; i < model.nr_live; ++i)
    if (model.live[i].order >= 0) n += 1l << model.live[i].order;
  return n;
}

bool counts_add_up(long total) { return accounted_pages() == total && buddy_pages() == free_pages_counted(); }

bool intact(const live_block& b) {
  return b.addr[0] == b.fill && b.addr[b.size / 2] == b.fill && b.addr[b.size - 1] == b.fill;
}

bool all_live_intact() {
  for (int i = 0; i < model.nr_live; ++i)
    if (!intact(model.live[i])) return false;
  return true;
}

// The calling CPU's cached objects and listed pages go back: the largest
// classes first, since their off-slab records go back to smaller ones.
// Every other cache gives back its free slabs first, so that the periodic
// reaper has none left by earlier tests to free while the counts are
// compared.
void release_caches() {
  for_each_slab_cache(c) kmem_cache_shrink(c);
  for (int i = KMALLOC_CLASSES - 1; i >= 0; --i) kmem_cache_shrink(malloc_sizes[i].cs_cachep);
  drain_local_pages(nullptr);
}

bool overlaps_live(const u8* addr, u32 size) {
  for (int i = 0; i < model.nr_live; ++i)
    if (addr < model.live[i].addr + model.live[i].size && model.live[i].addr < addr + size) return true;
  return false;
}

bool reserve_slot() {
  spin_irqsave_guard guard(&model.lock);
  if (model.nr_live + model.reserved >= MAX_LIVE) return false;
  ++model.reserved;
  return true;
}

// Records a new block: it must not overlap any live one. Each registration
// notes whether the other CPU got in between the allocation and here.
void register_block(const live_block& b, u32 changes_before) {
  int cpu = smp_processor_id();
  spin_irqsave_guard guard(&model.lock);
  --model.reserved;
  if (overlaps_live(b.addr, b.size)) {
    ++model.overlaps;
    return;
  }
  // The count and the changes are read unlocked too: their stores are atomic.
  model.live[model.nr_live] = b;
  __atomic_store_n(&model.nr_live, model.nr_live + 1, __ATOMIC_RELAXED);
  model.interleaved += model.changes != changes_before;
  __atomic_store_n(&model.changes, model.changes + 1, __ATOMIC_RELAXED);
  model.alternations += model.last_cpu >= 0 && model.last_cpu != cpu;
  model.last_cpu = cpu;
  ++model.allocations[cpu];
}

// The allocations do not wait: the second CPU is started by hand, so it can
// neither sleep nor take the cross-CPU calls (the per-CPU list drains) that
// reclaim makes when memory runs short.
constexpr gfp_t STRESS_GFP = __GFP_NOWARN;

void allocate_one(xorshift& rng) {
  if (!reserve_slot()) return;
  u32 changes_before = __atomic_load_n(&model.changes, __ATOMIC_RELAXED);
  live_block b{};
  bool right_class = true;
  if (rng.next() % 2) {
    u32 r = rng.next() % 100;
    b.order = r < 60 ? 0 : r < 80 ? 1 : r < 90 ? 2 : static_cast<int>(3 + rng.next() % (MAX_ORDER - 3));
    b.size = PAGE_SIZE << b.order;
    b.addr = reinterpret_cast<u8*>(__get_free_pages(STRESS_GFP, static_cast<u32>(b.order)));
  } else {
    int cls = static_cast<int>(rng.next() % KMALLOC_CLASSES);
    if (cls >= 14 && rng.next() % 8) cls = static_cast<int>(rng.next() % 14);  // few huge ones
    u32 low = cls ? static_cast<u32>(malloc_sizes[cls - 1].cs_size) + 1 : 1;
    u32 high = static_cast<u32>(malloc_sizes[cls].cs_size);
    b.order = -1;
    b.size = low + rng.next() % (high - low + 1);
    b.addr = static_cast<u8*>(kmalloc(b.size, STRESS_GFP));
    right_class = !b.addr || ksize(b.addr) == malloc_sizes[cls].cs_size;
  }
  if (!right_class) __atomic_fetch_add(&model.wrong_class, 1, __ATOMIC_RELAXED);
  if (!b.addr) {  // memory ran out: allowed
    spin_irqsave_guard guard(&model.lock);
    --model.reserved;
    return;
  }
  b.fill = static_cast<u8>(rng.next());
  memset(b.addr, b.fill, b.size);
  checkpoint();  // out of the allocator, not yet in the model
  register_block(b, changes_before);
}

// Takes a random live block out of the model, checks it and frees it; false
// when the model is empty.
bool free_one(xorshift& rng) {
  live_block b;
  {
    spin_irqsave_guard guard(&model.lock);
    if (!model.nr_live) return false;
    int i = static_cast<int>(rng.next() % static_cast<u32>(model.nr_live));
    b = model.live[i];
    model.live[i] = model.live[model.nr_live - 1];
    __atomic_store_n(&model.nr_live, model.nr_live - 1, __ATOMIC_RELAXED);
    __atomic_store_n(&model.changes, model.changes + 1, __ATOMIC_RELAXED);
  }
  if (!intact(b)) __atomic_fetch_add(&model.corrupted, 1, __ATOMIC_RELAXED);
  checkpoint();  // out of the model, not yet back in the allocator
  if (b.order >= 0) free_pages(reinterpret_cast<unsigned long>(b.addr), static_cast<u32>(b.order));
  else kfree(b.addr);
  return true;
}

void random_step(xorshift& rng) {
  int n = live_count();
  bool alloc = n < MAX_LIVE && (n == 0 || rng.next() % 100 < 55);
  if (alloc) allocate_one(rng);
  else free_one(rng);
}

KTEST(mm_stress, random_pages_and_objects_against_a_model) {
  reset_model();
  xorshift rng{12345};
  release_caches();
  long total = accounted_pages();
  long free_at_start = free_pages_counted();
  u32 events_before[NR_VM_EVENT_ITEMS];
  sum_vm_events(events_before);
  int miscounted = 0;
  for (int step = 0; step < 6000; ++step) {
    random_step(rng);
    if (step % 50 == 0) miscounted += !counts_add_up(total);
  }
  KEXPECT_EQ(model.overlaps, 0);
  KEXPECT_EQ(model.corrupted, 0);
  KEXPECT_EQ(model.wrong_class, 0);
  KEXPECT_EQ(miscounted, 0);
  while (free_one(rng)) {
  }
  KEXPECT_EQ(model.corrupted, 0);
  release_caches();
  KEXPECT_EQ(accounted_pages(), total);
  KEXPECT_EQ(free_pages_counted(), free_at_start);
  // The statistics views agree with the counters.
  u32 events[NR_VM_EVENT_ITEMS];
  sum_vm_events(events);
  KEXPECT(events[PGALLOC_NORMAL] > events_before[PGALLOC_NORMAL]);
  KEXPECT(events[PGFREE] - events_before[PGFREE] >= events[PGALLOC_NORMAL] - events_before[PGALLOC_NORMAL]);
  KEXPECT_EQ(buddy_pages(), free_pages_counted());
}

// ---- Both CPUs at once --------------------------------------------------------

constexpr int STEPS_PER_CPU = 3000;
constexpr int CHECK_EVERY = 50;
constexpr u32 PATIENCE = 50000000;  // check points
constexpr u32 STACK_ORDER = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;

// Where the two CPUs wait for each other, spinning through check points so
// that the other one runs.
struct rendezvous {
  u32 arrived;
  u32 generation;
};

struct two_cpu_run {
  rendezvous meeting;
  long total;
  int miscounted, damaged, stuck;
  bool go_on;  // set by the boot CPU at each meeting, read by both
};

two_cpu_run run;

void meet() {
  rendezvous* r = &run.meeting;
  u32 generation = __atomic_load_n(&r->generation, __ATOMIC_ACQUIRE);
  if (__atomic_add_fetch(&r->arrived, 1, __ATOMIC_ACQ_REL) == NR_CPUS) {
    __atomic_store_n(&r->arrived, 0, __ATOMIC_RELAXED);
    __atomic_fetch_add(&r->generation, 1, __ATOMIC_RELEASE);
    return;
  }
  for (u32 n = 0; __atomic_load_n(&r->generation, __ATOMIC_ACQUIRE) == generation; ++n) {
    if (n == PATIENCE) {
      __atomic_fetch_add(&run.stuck, 1, __ATOMIC_RELAXED);
      return;
    }
    checkpoint();
  }
}

// Whether the CPUs have shown that they ran at once: allocations by turns
// and allocations overtaken by the other CPU. In parallel mode that depends
// on the host running both threads together, which a loaded host may not do
// for a while: on two host cores shared with other work, ten times the
// steps were too few in most runs. The run then goes on (bounded) until it
// has; a host that runs both threads together shows it within the first
// steps, so the bound costs only a loaded host's runs.
constexpr int MOST_STEPS_PER_CPU = 100 * STEPS_PER_CPU;

bool overlap_shown() {
  return model.alternations > 50 && model.interleaved > 10;
}

// The counts add up only while no CPU is inside the allocator: both stop
// between steps, and the boot CPU checks while the other waits. Both wait
// with interrupts off: with each CPU on a host thread of its own, an
// interrupt taken by the waiting CPU would run its handler (which may free
// slab pages or fill its page list) while the counts are summed. The boot
// CPU also decides there, for both, whether the run goes on.
bool check_together(int step) {
  u32 flags = arch_local_irq_save();
  meet();
  if (smp_processor_id() == 0) {
    run.miscounted += !counts_add_up(run.total);
    run.damaged += !all_live_intact();
    run.go_on = step < STEPS_PER_CPU || (step < MOST_STEPS_PER_CPU && !overlap_shown());
  }
  meet();
  // The boot CPU writes the next decision only once the other CPU has come
  // to the next meeting, after reading this one.
  bool go_on = run.go_on;
  arch_local_irq_restore(flags);
  return go_on;
}

// Process context runs with interrupts on, so that the allocator's points of
// turning them back on are check points too, where the other CPU may run.
void stress_on_this_cpu() {
  xorshift rng{smp_processor_id() ? 0x2545F491u : 12345u};
  u32 flags = arch_local_irq_save();
  arch_local_irq_enable();
  for (int step = 1;; ++step) {
    random_step(rng);
    if (step % CHECK_EVERY == 0 && !check_together(step)) break;
  }
  while (free_one(rng)) {
  }
  arch_local_irq_restore(flags);
  meet();
}

// The second CPU's part: its share of the run, then its listed pages go
// back. Its slab arrays go back when the test takes it down: a cache drain
// is a cross-CPU call, which this bare CPU does not take.
void second_cpu_stress(void*) {
  stress_on_this_cpu();
  drain_local_pages(nullptr);
}

// What the memory core needs before a second CPU allocates: the CPU present
// (it is possible from start-up on), its arrays in every cache (the slab's up-prepare), then online
// with the counter thresholds set for two CPUs (the counters' online step).
// The page lists of every possible CPU exist from start-up on.
bool bring_up_second_cpu() {
  set_cpu_present(1, true);
  if (!cpuup_prepare(1)) {
    set_cpu_present(1, false);
    return false;
  }
  set_cpu_online(1, true);
  set_cpu_active(1, true);
  refresh_zone_stat_thresholds();
  return true;
}

// The kernel never takes a CPU down; the test undoes its bring-up so that
// the tests after it see the one CPU again: the arrays go back (the slab's
// up-canceled step) and the CPU's counter deltas are folded into the totals.
void take_down_second_cpu() {
  set_cpu_active(1, false);
  set_cpu_online(1, false);
  cpuup_canceled(1);
  refresh_cpu_vm_stats(1);
  // As when a CPU dies: its event counts move to this CPU, or the sums
  // that skip offline CPUs would lose them.
  vm_events_fold_cpu(1);
  set_cpu_present(1, false);
  refresh_zone_stat_thresholds();
}

KTEST(mm_stress, both_cpus_at_once_against_one_model) {
  reset_model();
  memset(&run, 0, sizeof(run));
  release_caches();
  long free_at_start = free_pages_counted();
  auto* stack = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
  KASSERT(stack != nullptr);
  KASSERT(bring_up_second_cpu());
  run.total = accounted_pages();
  u32 events_before[NR_VM_EVENT_ITEMS];
  sum_vm_events(events_before);

  KASSERT(ktest::start_on_cpu(1, stack, second_cpu_stress, nullptr));
  stress_on_this_cpu();
  // A CPU that does not finish keeps its stack and the model: nothing more
  // can be checked.
  KASSERT(ktest::wait_for_cpu(1, PATIENCE));
  take_down_second_cpu();
  release_caches();

  KEXPECT_EQ(run.stuck, 0);
  KEXPECT_EQ(model.overlaps, 0);
  KEXPECT_EQ(model.corrupted, 0);
  KEXPECT_EQ(model.wrong_class, 0);
  KEXPECT_EQ(run.miscounted, 0);
  KEXPECT_EQ(run.damaged, 0);
  // Both CPUs worked, in many turns, and often while the other had an
  // allocation in flight.
  KEXPECT(model.allocations[0] > STEPS_PER_CPU / 4 && model.allocations[1] > STEPS_PER_CPU / 4);
  KEXPECT(overlap_shown());
  // Everything is back: no page on either CPU's list, all counted again.
  KEXPECT_EQ(normal_zone()->pageset[0].count, 0);
  KEXPECT_EQ(normal_zone()->pageset[1].count, 0);
  KEXPECT_EQ(accounted_pages(), run.total);
  KEXPECT_EQ(buddy_pages(), free_pages_counted());
  u32 events[NR_VM_EVENT_ITEMS];
  sum_vm_events(events);
  KEXPECT(events[PGALLOC_NORMAL] > events_before[PGALLOC_NORMAL]);
  KEXPECT(events[PGFREE] - events_before[PGFREE] >= events[PGALLOC_NORMAL] - events_before[PGALLOC_NORMAL]);

  free_pages(reinterpret_cast<unsigned long>(stack), STACK_ORDER);
  release_caches();
  KEXPECT_EQ(free_pages_counted(), free_at_start);
  KEXPECT_EQ(buddy_pages(), free_pages_counted());
}

}  // namespace
}  // namespace zelvo
