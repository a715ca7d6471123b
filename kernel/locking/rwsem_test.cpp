#include <zelvo/ktest.h>
#include <zelvo/rwsem.h>

#include "lock_test_util.h"

namespace zelvo {
namespace {

using namespace locktest;

// Writers on both CPUs update a pair of words one at a time, passing a
// check point in between; readers on both CPUs must always find the pair
// equal, and no writer's update may be lost.
struct shared_pair {
  rw_semaphore sem;
  u32 first;
  u32 second;
  u32 torn_reads;
  u32 writers_inside;
  u32 overlaps;
};

constexpr u32 ROUNDS = 200;

void write_round(shared_pair* p) {
  down_write(&p->sem);
  if (__atomic_fetch_add(&p->writers_inside, 1, __ATOMIC_RELAXED)) p->overlaps++;
  u32 v = p->first + 1;
  p->first = v;
  checkpoint();
  p->second = v;
  __atomic_fetch_sub(&p->writers_inside, 1, __ATOMIC_RELAXED);
  up_write(&p->sem);
}

void read_round(shared_pair* p) {
  down_read(&p->sem);
  u32 a = p->first;
  checkpoint();
  if (a != p->second || p->writers_inside) __atomic_fetch_add(&p->torn_reads, 1, __ATOMIC_RELAXED);
  up_read(&p->sem);
}

void rounds(shared_pair* p) {
  for (u32 i = 0; i < ROUNDS; ++i) {
    if (i % 3 == 0) write_round(p);
    else read_round(p);
  }
}

void rounds_on_cpu(void* arg) { rounds(static_cast<shared_pair*>(arg)); }

KTEST(rwsem, readers_and_writers_on_both_cpus) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  shared_pair p{};
  init_rwsem(&p.sem);
  KASSERT(ktest::start_on_cpu(1, stack, rounds_on_cpu, &p));
  rounds(&p);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  u32 writes = 2 * ((ROUNDS + 2) / 3);
  KEXPECT_EQ(p.first, writes);
  KEXPECT_EQ(p.second, writes);
  KEXPECT_EQ(p.torn_reads, 0u);
  KEXPECT_EQ(p.overlaps, 0u);
  KEXPECT_EQ(p.sem.activity, 0);
  KEXPECT_EQ(list_length(&p.sem.wait_list), 0);
  free_stack(stack);
}

}  // namespace
}  // namespace zelvo
