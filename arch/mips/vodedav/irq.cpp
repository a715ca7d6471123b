// The SoC's level-1 interrupt controller: 96 lines in one register block per
// hardware thread, and the dispatch of everything pending from the
// interrupt exception. A line whose affinity holds both threads is handed
// to the other thread after each interrupt, so they serve it in turn.
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

// Standby save area: thread 0's three mask-status words, and a cleared word.
u32 srvt_irq_state[4];

namespace {

constexpr u32 L1_BLOCK_PHYS = 0x10000000;
constexpr u32 L1_BLOCK_OFFSET[2] = {0x1400, 0x1600};
constexpr u32 L1_STATUS = 0x00;
constexpr u32 L1_MASK_STATUS = 0x0c;
constexpr u32 L1_MASK_SET = 0x18;
constexpr u32 L1_MASK_CLEAR = 0x24;
constexpr u32 L1_WORDS = 3;

constexpr u32 STATUSF_IP2 = 1u << 10;
constexpr u32 STATUSF_IP3 = 1u << 11;

// The thread whose block each line is to be unmasked in.
int next_cpu[NR_IRQS + 1];

u32 l1_reg(int thread, u32 reg, u32 word) {
  return KSEG1ADDR(L1_BLOCK_PHYS + L1_BLOCK_OFFSET[thread] + reg + 4 * word);
}

// The write reaches the controller before the code goes on.
void write_flush(u32 value, u32 addr) {
  __raw_writel(value, addr);
  __raw_readl(addr);
}

void l1_write(int thread, u32 reg, unsigned int irq) {
  u32 word = (irq - 1) / 32;
  write_flush(1u << ((irq - 1) % 32), l1_reg(thread, reg, word));
}

bool is_l1_line(unsigned int irq) { return irq >= 1 && irq <= SRVT_L1_IRQS; }
bool is_cpu_line(unsigned int irq) { return irq >= MIPS_CPU_IRQ_BASE && irq <= 128; }

void srvt_intc_enable(irq_data* d) {
  unsigned int irq = d->irq;
  if (is_cpu_line(irq)) return;
  BUG_ON(!is_l1_line(irq));
  l1_write(next_cpu[irq], L1_MASK_CLEAR, irq);
}

void srvt_intc_disable(irq_data* d) {
  unsigned int irq = d->irq;
  if (is_cpu_line(irq)) return;
  BUG_ON(!is_l1_line(irq));
  l1_write(0, L1_MASK_SET, irq);
  if (cpu_online(1)) l1_write(1, L1_MASK_SET, irq);
}

int srvt_intc_set_affinity(irq_data* d, const cpumask* dest, bool) {
  unsigned int irq = d->irq;
  int target = cpumask_test_cpu(0, dest) ? 0 : 1;
  u32 flags = arch_local_irq_save();
  if (is_l1_line(irq)) {
    l1_write(target ^ 1, L1_MASK_SET, irq);
    l1_write(target, L1_MASK_CLEAR, irq);
    next_cpu[irq] = target;
  } else if (is_cpu_line(irq)) {
    next_cpu[irq] = target;
  }
  arch_local_irq_restore(flags);
  return 0;
}

irq_chip srvt_intc_type = {
    .name = "SRVT L1",
    .irq_ack = srvt_intc_disable,
    .irq_mask = srvt_intc_disable,
    .irq_mask_ack = srvt_intc_disable,
    .irq_unmask = srvt_intc_enable,
    .irq_set_affinity = srvt_intc_set_affinity,
};

void set_status_bits(u32 bits) { write_c0_status(read_c0_status() | bits); }
void clear_status_bits(u32 bits) { write_c0_status(read_c0_status() & ~bits); }

// Serves one level-1 block with its CPU line masked, in case a handler turns
// interrupts on.
void dispatch_block(u32 status_bit, u32 block_offset) {
  clear_status_bits(status_bit);
  srvt_intc_dispatch(block_offset);
  set_status_bits(status_bit);
}

}  // namespace

void plat_irq_dispatch() {
  u32 pending = (read_c0<CP0_CAUSE>() & read_c0_status() & 0xff00) >> 8;
  while (pending) {
    unsigned int line = static_cast<unsigned int>(__builtin_ctz(pending));
    pending &= pending - 1;
    if (line == 2) dispatch_block(STATUSF_IP2, L1_BLOCK_OFFSET[0]);
    else if (line == 3) dispatch_block(STATUSF_IP3, L1_BLOCK_OFFSET[1]);
    else do_IRQ(MIPS_CPU_IRQ_BASE + line);
  }
}

void srvt_intc_dispatch(u32 block_offset) {
  int thread = block_offset == L1_BLOCK_OFFSET[1] ? 1 : 0;
  for (u32 w = 0; w < L1_WORDS; ++w) {
    u32 pending = __raw_readl(l1_reg(thread, L1_STATUS, w)) & ~__raw_readl(l1_reg(thread, L1_MASK_STATUS, w));
    while (pending) {
      unsigned int irq = 32 * w + static_cast<unsigned int>(__builtin_ctz(pending)) + 1;
      pending &= pending - 1;
      do_IRQ(irq);
      flip_tp(irq);
    }
  }
}

void flip_tp(unsigned int irq) {
  int self = smp_processor_id();
  int other = self ^ 1;
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !cpumask_test_cpu(other, &desc->irq_data.affinity)) return;
  next_cpu[irq] = other;
  l1_write(self, L1_MASK_SET, irq);
  l1_write(other, L1_MASK_CLEAR, irq);
}

void arch_init_irq() {
  mips_cpu_irq_init();
  for (u32 w = 0; w < L1_WORDS; ++w) {
    write_flush(0xffffffff, l1_reg(0, L1_MASK_SET, w));
    if (cpu_online(1)) write_flush(0xffffffff, l1_reg(1, L1_MASK_SET, w));
  }
  write_c0_status(read_c0_status() & ~(0xff00u | ST0_IE));
  for (unsigned int irq = 1; irq <= SRVT_L1_IRQS; ++irq)
    irq_set_chip_and_handler(irq, &srvt_intc_type, handle_level_irq);
  memset(&irq_default_affinity, 0, sizeof(irq_default_affinity));
  irq_default_affinity.bits[0] = 1;  // CPU 0 only
  set_status_bits(STATUSF_IP2);
  write_flush(0x00070000, KSEG1ADDR(0x10400780));
  write_flush(0xffffffff, KSEG1ADDR(0x10001010));
  write_flush(0xffffffff, KSEG1ADDR(0x10001008));
}

void srvt_irq_standby_enter(unsigned int wake_irq) {
  for (u32 w = 0; w < L1_WORDS; ++w) srvt_irq_state[w] = __raw_readl(l1_reg(0, L1_MASK_STATUS, w));
  srvt_irq_state[3] = 0;
  for (u32 w = 0; w < L1_WORDS; ++w) write_flush(0xffffffff, l1_reg(0, L1_MASK_SET, w));
  if (is_l1_line(wake_irq)) l1_write(0, L1_MASK_CLEAR, wake_irq);
}

void srvt_irq_standby_exit() {
  for (u32 w = 0; w < L1_WORDS; ++w) {
    write_flush(0xffffffff, l1_reg(0, L1_MASK_SET, w));
    write_flush(~srvt_irq_state[w], l1_reg(0, L1_MASK_CLEAR, w));
  }
}

}  // namespace zelvo
