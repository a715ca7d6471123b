// The processor's and the SoC's interrupt lines: numbering, the CPU-line
// chips, and dispatch from the interrupt exception.
#pragma once

#include <asm/atomic.h>
#include <asm/linkage.h>
#include <zelvo/irqdomain.h>
#include <zelvo/types.h>

namespace zelvo {

struct seq_file;
struct device_node;
struct irq_data;

// CPU interrupt line n is interrupt MIPS_CPU_IRQ_BASE + n: 97 and 98 the
// inter-processor interrupts of CPU 0 and CPU 1, 104 the compare timer.
inline constexpr unsigned int MIPS_CPU_IRQ_BASE = 97;
inline constexpr unsigned int SRVT_L1_IRQS = 96;

// Start-up: sets up the CPU's and the SoC's interrupt controllers.
void init_IRQ();
// The board's part of init_IRQ.
void arch_init_irq();

// Runs one interrupt between irq_enter and irq_exit.
void do_IRQ(unsigned int irq);
// Dispatches everything pending on the calling CPU (interrupts off).
void plat_irq_dispatch() ASM_NAME(plat_irq_dispatch);

// Spurious interrupts, counted for the "ERR" line of /proc/interrupts.
extern atomic_t irq_err_count;
void spurious_interrupt();
int arch_show_interrupts(seq_file* p, int prec);

// Interrupt numbers handed out by allocate_irqno.
int allocate_irqno();
void free_irqno(unsigned int irq);
void alloc_legacy_irqno();

// The CPU lines: Status interrupt-mask bit 8 + (irq - 97).
void mips_cpu_irq_init();
void mask_mips_irq(irq_data* d);
void unmask_mips_irq(irq_data* d);
int mips_cpu_intc_map(irq_domain* d, unsigned int irq, irq_hw_number_t hw);
int mips_cpu_intc_init(device_node* of_node, device_node* parent);

// The SoC's level-1 controller.
void srvt_intc_dispatch(u32 block_offset);
void flip_tp(unsigned int irq);
void srvt_irq_standby_enter(unsigned int wake_irq);
void srvt_irq_standby_exit();

}  // namespace zelvo
