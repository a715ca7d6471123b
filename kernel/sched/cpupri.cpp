// The CPU priority map: for each level, which CPUs currently run at it, so
// that the least busy CPU is found without looking at other run queues.
// Levels: 0 idle, 1 normal, 101 - prio for a real-time prio.
#include "sched.h"

#include <asm/bitops.h>

#include <zelvo/bitmap.h>
#include <zelvo/bug.h>

namespace zelvo {

namespace {

int convert_prio(int prio) {
  if (prio == CPUPRI_INVALID) return CPUPRI_INVALID;
  if (prio == MAX_PRIO) return CPUPRI_IDLE;
  if (prio >= MAX_RT_PRIO) return CPUPRI_NORMAL;
  return MAX_RT_PRIO - prio + 1;
}

bool masks_intersect(const cpumask* a, const cpumask* b) {
  for (size_t i = 0; i < sizeof(a->bits) / sizeof(a->bits[0]); ++i)
    if (a->bits[i] & b->bits[i]) return true;
  return false;
}

}  // namespace

int cpupri_init(cpupri* cp) {
  *cp = cpupri{};
  for (int& pri : cp->cpu_to_pri) pri = CPUPRI_INVALID;
  return 0;
}

void cpupri_cleanup(cpupri*) {}

void cpupri_set(cpupri* cp, int cpu, int newpri) {
  BUG_ON(newpri < CPUPRI_INVALID);
  int oldpri = cp->cpu_to_pri[cpu];
  newpri = convert_prio(newpri);
  if (newpri == oldpri) return;
  // The count rises after the bit is set and falls before it is cleared, so
  // a reader that sees a count finds a CPU or checks again through the mask.
  if (newpri != CPUPRI_INVALID) {
    cpupri_vec* vec = &cp->pri_to_cpu[newpri];
    set_bit(static_cast<unsigned long>(cpu), vec->mask.bits);
    smp_mb();
    atomic_inc(&vec->count);
  }
  if (oldpri != CPUPRI_INVALID) {
    cpupri_vec* vec = &cp->pri_to_cpu[oldpri];
    atomic_dec_return(&vec->count);
    smp_mb();
    clear_bit(static_cast<unsigned long>(cpu), vec->mask.bits);
  }
  cp->cpu_to_pri[cpu] = newpri;
}

int cpupri_find(cpupri* cp, const task_struct* p, cpumask* lowest_mask) {
  int task_pri = convert_prio(p->prio);
  if (task_pri >= MAX_RT_PRIO) return 0;
  for (int idx = 0; idx < task_pri; ++idx) {
    cpupri_vec* vec = &cp->pri_to_cpu[idx];
    if (!atomic_read(&vec->count)) continue;
    smp_mb();
    if (!masks_intersect(&p->cpus_allowed, &vec->mask)) continue;
    if (lowest_mask) {
      bool any = false;
      for (size_t i = 0; i < sizeof(lowest_mask->bits) / sizeof(lowest_mask->bits[0]); ++i) {
        lowest_mask->bits[i] = p->cpus_allowed.bits[i] & vec->mask.bits[i];
        any |= lowest_mask->bits[i] != 0;
      }
      if (!any) continue;
    }
    return 1;
  }
  return 0;
}

}  // namespace zelvo
