// CPU time accounting, one tick (one cputime unit, 1 ms) at a time.
#include <zelvo/preempt.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/smp.h>

#include "sched.h"

namespace zelvo {

namespace {

kernel_cpustat cpustats[NR_CPUS];

// Hard-interrupt, softirq and NMI nesting of the preempt count.
constexpr u32 IRQ_NESTING_MASK = 0x7ffff00;
constexpr u32 HARDIRQ_OFFSET = 0x10000;

inline u64* this_cpustat() { return cpustats[smp_processor_id()].cpustat; }

}  // namespace

kernel_cpustat* kcpustat_cpu(int cpu) { return &cpustats[cpu]; }

void account_user_time(task_struct* p, cputime_t cputime, cputime_t scaled) {
  p->utime += cputime;
  p->utimescaled += scaled;
  account_group_user_time(p, cputime);
  this_cpustat()[PRIO_TO_NICE(p->static_prio) > 0 ? CPUSTAT_NICE : CPUSTAT_USER] += cputime;
}

static void account_guest_time(task_struct* p, cputime_t cputime, cputime_t scaled) {
  u64* cpustat = this_cpustat();
  p->utime += cputime;
  p->utimescaled += scaled;
  account_group_user_time(p, cputime);
  p->gtime += cputime;
  if (PRIO_TO_NICE(p->static_prio) > 0) {
    cpustat[CPUSTAT_NICE] += cputime;
    cpustat[CPUSTAT_GUEST_NICE] += cputime;
  } else {
    cpustat[CPUSTAT_USER] += cputime;
    cpustat[CPUSTAT_GUEST] += cputime;
  }
}

void account_system_time(task_struct* p, u32 hardirq_offset, cputime_t cputime, cputime_t scaled) {
  u32 count = preempt_count();
  if ((p->flags & TASK_F_VCPU) && (count & IRQ_NESTING_MASK) == hardirq_offset) {
    account_guest_time(p, cputime, scaled);
    return;
  }
  int index;
  if ((count & HARDIRQ_MASK) != hardirq_offset) index = CPUSTAT_IRQ;
  else if (count & SOFTIRQ_OFFSET) index = CPUSTAT_SOFTIRQ;
  else index = CPUSTAT_SYSTEM;
  p->stime += cputime;
  p->stimescaled += scaled;
  account_group_system_time(p, cputime);
  this_cpustat()[index] += cputime;
}

void account_idle_time(cputime_t cputime) {
  rq* rq = this_rq();
  this_cpustat()[atomic_read(&rq->nr_iowait) > 0 ? CPUSTAT_IOWAIT : CPUSTAT_IDLE] += cputime;
}

void account_steal_time(cputime_t cputime) { this_cpustat()[CPUSTAT_STEAL] += cputime; }
void account_steal_ticks(u32 ticks) { account_steal_time(ticks); }
void account_idle_ticks(u32 ticks) { account_idle_time(ticks); }

void account_process_tick(task_struct* p, int user_tick) {
  if (user_tick) account_user_time(p, 1, 1);
  else if (p == this_rq()->idle && (preempt_count() & IRQ_NESTING_MASK) == HARDIRQ_OFFSET) account_idle_time(1);
  else account_system_time(p, HARDIRQ_OFFSET, 1, 1);
}

void cputime_adjust(const task_cputime* curr, cputime* prev, cputime_t* ut, cputime_t* st) {
  // Run time in ticks of 1 ms.
  cputime_t rtime = static_cast<cputime_t>(curr->sum_exec_runtime / 1000000);
  if (u64{prev->stime} + prev->utime < rtime) {
    u32 total = curr->stime + curr->utime;
    cputime_t stime, utime;
    if (!total) {
      stime = rtime;
      utime = 0;
    } else {
      stime = static_cast<cputime_t>(u64{curr->stime} * rtime / total);
      utime = rtime - stime;
    }
    if (stime > prev->stime) prev->stime = stime;
    if (utime > prev->utime) prev->utime = utime;
  }
  *ut = prev->utime;
  *st = prev->stime;
}

void task_cputime_adjusted(task_struct* p, cputime_t* ut, cputime_t* st) {
  task_cputime curr{p->utime, p->stime, p->se.sum_exec_runtime};
  cputime_adjust(&curr, &p->prev_cputime, ut, st);
}

}  // namespace zelvo
