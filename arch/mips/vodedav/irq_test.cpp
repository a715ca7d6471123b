// Interrupts through the whole path: the board takes them at a check point
// of native code, the entry saves the frame and dispatches, the level-1
// controller's lines and the CPU lines reach their handlers, and softirqs
// raised there run before the return.
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/seam.h>

#include "../../../kernel/irq/test_lines.h"
#include "../../../kernel/ktest_borrowed_softirq.h"

namespace zelvo {

namespace {

constexpr unsigned int IPI0 = 97;
constexpr u32 CAUSE_SW0 = 1u << 8;

struct seen {
  int calls;
  bool in_irq;
  u32 epc;
  u32 status_exl;
  int softirq_runs;
  unsigned int order[4];
  int n;
};
seen s;

void setup() {
  irq_test::init_arch_once();
  s = {};
}

void note_softirq(softirq_action*) { ++s.softirq_runs; }

irqreturn_t ipi_handler(int, void*) {
  ++s.calls;
  s.in_irq = in_irq();
  pt_regs* regs = get_irq_regs();
  s.epc = regs ? regs->cp0_epc : 0;
  s.status_exl = regs ? regs->cp0_status & ST0_EXL : 0;
  write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() & ~CAUSE_SW0);
  raise_softirq_irqoff(NET_RX_SOFTIRQ);
  return IRQ_HANDLED;
}

// A level-1 device: records its line and drops it.
irqreturn_t l1_handler(int irq, void*) {
  s.order[s.n++] = static_cast<unsigned int>(irq);
  zs_ktest_intc_line(static_cast<u32>(irq), 0);
  return IRQ_HANDLED;
}

u32 l1_mask_status(int thread, unsigned int irq) {
  u32 reg = KSEG1ADDR(0x10001400 + 0x200 * static_cast<u32>(thread) + 0x0c + 4 * ((irq - 1) / 32));
  return (__raw_readl(reg) >> ((irq - 1) % 32)) & 1;
}

}  // namespace

KTEST(irq_dispatch, software_interrupt_is_taken_when_interrupts_come_on) {
  setup();
  ktest::borrowed_softirq borrowed(NET_RX_SOFTIRQ, note_softirq);
  KASSERT_EQ(request_irq(IPI0, ipi_handler, IRQF_PER_CPU, "ipi0", &s), 0);
  u32 flags = arch_local_irq_save();
  write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() | CAUSE_SW0);
  KEXPECT_EQ(s.calls, 0);  // interrupts are off
  arch_local_irq_enable();
  KEXPECT_EQ(s.calls, 1);
  KEXPECT(s.in_irq);
  KEXPECT_EQ(s.epc, ZS_NATIVE_EPC);
  KEXPECT_EQ(s.status_exl, ST0_EXL);
  KEXPECT_EQ(s.softirq_runs, 1);  // run by irq_exit before the return
  KEXPECT(get_irq_regs() == nullptr);
  KEXPECT_EQ(read_c0_status() & (ST0_EXL | ST0_IE), ST0_IE);
  KEXPECT_EQ(preempt_count() & HARDIRQ_MASK, 0u);
  KEXPECT_EQ(kstat_irqs_cpu(IPI0, 0), 1u);
  arch_local_irq_restore(flags);
  free_irq(IPI0, &s);
}

KTEST(irq_dispatch, level_one_lines_lowest_word_first) {
  setup();
  KASSERT_EQ(request_irq(70, l1_handler, 0, "dev70", &s), 0);
  KASSERT_EQ(request_irq(40, l1_handler, 0, "dev40", &s), 0);
  u32 flags = arch_local_irq_save();
  zs_ktest_intc_line(70, 1);
  zs_ktest_intc_line(40, 1);
  arch_local_irq_enable();
  KEXPECT_EQ(s.n, 2);
  KEXPECT_EQ(s.order[0], 40u);
  KEXPECT_EQ(s.order[1], 70u);
  KEXPECT_EQ(l1_mask_status(0, 40), 0u);  // unmasked again after the handler
  arch_local_irq_restore(flags);
  free_irq(40, &s);
  free_irq(70, &s);
  KEXPECT_EQ(l1_mask_status(0, 40), 1u);
}

KTEST(irq_dispatch, line_for_both_threads_is_handed_over_after_each_interrupt) {
  setup();
  KASSERT_EQ(request_irq(41, l1_handler, 0, "dev41", &s), 0);
  cpumask both = {};
  both.bits[0] = 3;
  KEXPECT_EQ(irq_set_affinity(41, &both), 0);
  KEXPECT_EQ(l1_mask_status(0, 41), 0u);
  KEXPECT_EQ(l1_mask_status(1, 41), 1u);
  u32 flags = arch_local_irq_save();
  zs_ktest_intc_line(41, 1);
  arch_local_irq_enable();
  KEXPECT_EQ(s.n, 1);
  // Thread 1's block has it now.
  KEXPECT_EQ(l1_mask_status(0, 41), 1u);
  KEXPECT_EQ(l1_mask_status(1, 41), 0u);
  arch_local_irq_restore(flags);
  cpumask cpu0 = {};
  cpu0.bits[0] = 1;
  KEXPECT_EQ(irq_set_affinity(41, &cpu0), 0);
  KEXPECT_EQ(l1_mask_status(0, 41), 0u);
  KEXPECT_EQ(l1_mask_status(1, 41), 1u);
  free_irq(41, &s);
}

KTEST(irq_dispatch, interrupt_on_an_unconfigured_line_is_reported_and_counted) {
  setup();
  irq_free_desc(105);
  unsigned int before = kstat_irqs(105);
  u64 mark = ktest::log_mark();
  u32 flags = arch_local_irq_save();
  do_IRQ(105);
  arch_local_irq_restore(flags);
  KEXPECT_EQ(kstat_irqs(105), before + 1);
  const char* log = ktest::log_since(mark);
  bool found = false;
  for (const char* p = log; *p && !found; ++p) {
    const char* want = "unexpected IRQ # 105";
    const char* a = p;
    while (*want && *a == *want) ++a, ++want;
    found = !*want;
  }
  KEXPECT(found);
}

}  // namespace zelvo
