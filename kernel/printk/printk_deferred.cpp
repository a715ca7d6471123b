// Printing from inside the scheduler, and waking the log's readers: both go
// through a lazy interrupt-safe work item of the CPU, which runs at its next
// tick, so that no scheduler lock is ever taken from within the scheduler.
#include <zelvo/config.h>
#include <zelvo/console.h>
#include <zelvo/irq_work.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/wait.h>
#include <asm/irqflags.h>

namespace zelvo {

// Readers of the log (the syslog call, /dev/kmsg) sleep here.
waitqueue_head log_wait = {{}, {&log_wait.task_list, &log_wait.task_list}};

namespace {

constexpr u32 PRINTK_PENDING_WAKEUP = 0x01;
constexpr u32 PRINTK_PENDING_SCHED = 0x02;
constexpr size_t PRINTK_BUF_SIZE = 512;

char printk_sched_buf[NR_CPUS][PRINTK_BUF_SIZE];
u32 printk_pending[NR_CPUS];

void wake_up_klogd_work_func(irq_work*) {
  int cpu = smp_processor_id();
  u32 pending = __atomic_exchange_n(&printk_pending[cpu], 0u, __ATOMIC_ACQ_REL);
  if (pending & PRINTK_PENDING_SCHED) printk(KERN_WARNING "[sched_delayed] %s", printk_sched_buf[cpu]);
  if (pending & PRINTK_PENDING_WAKEUP) wake_up_interruptible(&log_wait);
}

irq_work wake_up_klogd_work[NR_CPUS];

void queue_klogd_work(int cpu) {
  irq_work* work = &wake_up_klogd_work[cpu];
  if (!work->func) {
    init_irq_work(work, wake_up_klogd_work_func);
    work->flags = IRQ_WORK_LAZY;
  }
  irq_work_queue(work);
}

}  // namespace

void wake_up_klogd() {
  if (!waitqueue_active(&log_wait)) return;
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  __atomic_fetch_or(&printk_pending[cpu], PRINTK_PENDING_WAKEUP, __ATOMIC_RELAXED);
  queue_klogd_work(cpu);
  arch_local_irq_restore(flags);
}

// A second message before the work ran replaces the first.
int printk_sched(const char* fmt, ...) {
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  va_list args;
  va_start(args, fmt);
  int r = vsnprintf(printk_sched_buf[cpu], PRINTK_BUF_SIZE, fmt, args);
  va_end(args);
  __atomic_fetch_or(&printk_pending[cpu], PRINTK_PENDING_SCHED, __ATOMIC_RELAXED);
  queue_klogd_work(cpu);
  arch_local_irq_restore(flags);
  return r;
}

}  // namespace zelvo
