// The NMI line: an NMI raised on either CPU reaches the installed handler
// on that CPU, once, with the interrupted context's Status (NMI set) and
// with interrupts and the error level off; the interrupted code goes on
// with its own Status again.
#include "sched/ktest_cpu1.h"

#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vodedav_nmi.h>

#include <zelvo/ktest.h>
#include <zelvo/nmi_ktest_seam.h>
#include <zelvo/seam.h>

namespace zelvo {
namespace {

constexpr u32 ST0_NMI = 1u << 19;
constexpr u32 ST0_BEV = 1u << 22;

struct nmi_seen {
  int count;
  u32 frame_status;  // Status of the interrupted context, in the frame
  u32 status;        // Status while the handler runs
};
nmi_seen seen[NR_CPUS];

void record_nmi(pt_regs* regs) {
  nmi_seen* s = &seen[smp_processor_id()];
  s->frame_status = regs->cp0_status;
  s->status = read_c0_status();
  __atomic_add_fetch(&s->count, 1, __ATOMIC_RELEASE);
}

int nmis_on(int cpu) { return __atomic_load_n(&seen[cpu].count, __ATOMIC_ACQUIRE); }

struct handler_guard {
  handler_guard() {
    for (nmi_seen& s : seen) s = {};
    srvt_set_nmi_handler(record_nmi);
  }
  ~handler_guard() { srvt_set_nmi_handler(nmi_exception_handler); }
};

void expect_taken_on(int cpu) {
  KEXPECT_EQ(nmis_on(cpu), 1);
  KEXPECT(seen[cpu].frame_status & ST0_NMI);
  KEXPECT(seen[cpu].frame_status & ST0_ERL);
  KEXPECT_EQ(seen[cpu].status & (ST0_BEV | ST0_ERL | ST0_EXL | ST0_IE), 0u);
}

KTEST(nmi, reaches_the_installed_handler_on_this_cpu) {
  handler_guard handler;
  u32 before = read_c0_status();
  zs_ktest_raise_nmi(0);
  zs_checkpoint();
  expect_taken_on(0);
  KEXPECT_EQ(read_c0_status() & ~ST0_NMI, before);
  zs_checkpoint();
  KEXPECT_EQ(nmis_on(0), 1);  // taken once
  write_c0_status(read_c0_status() & ~ST0_NMI);
}

KTEST(nmi, reaches_the_installed_handler_on_the_other_cpu) {
  handler_guard handler;
  ktest::with_cpu1([] {
    zs_ktest_raise_nmi(1);
    for (int i = 0; i < 100000 && !nmis_on(1); ++i) zs_checkpoint();
    expect_taken_on(1);
    KEXPECT_EQ(nmis_on(0), 0);
  });
}

}  // namespace
}  // namespace zelvo
