// The board's side of the seam: what the hosted kernel's hardware operations
// do on the simulated board.
#include <zelvo/seam.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "native_exception.h"
#include "tlb_ops.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SIM_ASAN 1
#endif
#endif

using sim::Board;

extern "C" uint32_t zs_mfc0(uint32_t reg, uint32_t sel) {
  Board& b = Board::current();
  if (reg == sim::kCp0Count && sel == 0) sim::native_checkpoint(b);
  return sim::cp0_read(b.current_cpu(), b.clock(), reg, sel);
}

extern "C" void zs_mtc0(uint32_t reg, uint32_t sel, uint32_t value) {
  Board& b = Board::current();
  sim::Cpu& cpu = b.current_cpu();
  uint32_t old = cpu.cp0.at(sim::kCp0Status, 0);
  sim::cp0_write(cpu, b.clock(), reg, sel, value);
  // Interrupts just turned on: anything pending is taken here. A change of
  // the masks or of the software interrupts is seen at once, as the
  // processor sees it before the next instruction.
  if (reg == sim::kCp0Status && sel == 0 && !(old & sim::kStatusIE) && (value & sim::kStatusIE))
    b.scheduler().checkpoint();
  if ((reg == sim::kCp0Status || reg == sim::kCp0Cause) && sel == 0) sim::take_native_interrupts(b);
}

extern "C" void zs_tlbp(void) { sim::tlb_probe(Board::current().current_cpu()); }

extern "C" void zs_tlbr(void) { sim::tlb_read(Board::current().current_cpu()); }

extern "C" uint32_t zs_tlbwi(void) {
  return sim::tlb_write_indexed(Board::current().current_cpu()) ? 0 : uint32_t(sim::Exc::kMCheck);
}

extern "C" uint32_t zs_tlbwr(void) {
  return sim::tlb_write_random(Board::current().current_cpu()) ? 0 : uint32_t(sim::Exc::kMCheck);
}

extern "C" uint32_t zs_bus_read(uint32_t phys, uint32_t width) {
  Board& b = Board::current();
  sim::native_checkpoint(b);
  return b.bus().read(phys, static_cast<int>(width));
}

extern "C" void zs_bus_write(uint32_t phys, uint32_t width, uint32_t value) {
  Board& b = Board::current();
  sim::native_checkpoint(b);
  b.bus().write(phys, static_cast<int>(width), value);
}

extern "C" uint32_t zs_jalr(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  return Board::current().call_native(address, a0, a1, a2, a3);
}

extern "C" void zs_stack_jump(uint32_t base, uint32_t size, uint32_t sp, void (*fn)(void)) {
  Board::current().stack_jump(base, size, sp, fn);
}

extern "C" void zs_checkpoint(void) { sim::native_checkpoint(Board::current()); }

extern "C" void zs_halt(void) { Board::current().end_run(Board::kHaltExitStatus); }

// In the deterministic mode WAIT is a check point, as it always was, so that
// runs keep reproducing; in parallel mode the CPU's thread sleeps there
// until an interrupt is pending.
extern "C" void zs_wait(void) {
  Board& b = Board::current();
  uint32_t status = b.current_cpu().cp0.at(sim::kCp0Status, 0);
  bool masked = (status & (sim::kStatusIE | sim::kStatusEXL | sim::kStatusERL)) != sim::kStatusIE;
  if (b.parallel()) b.scheduler().wait();
  sim::native_checkpoint(b, masked);
}

// Time passes in slices, each ending in a check point, so that interrupts and
// the other CPU keep their turns during a long delay. In host mode the
// clock follows the host, so the slices only wait for it.
// While the other CPU is stopped with its interrupts masked (a panic's
// countdown, say), its turns only wait again: a slice then runs on to the
// first slice boundary at or after the next event, so events and
// interrupts still come at the boundaries they came at, in a fraction of
// the check points (a panic's 180 seconds were most of a boot check).
extern "C" void zs_delay(uint32_t loops) {
  constexpr uint64_t kCyclesPerLoop = 2;
  constexpr uint64_t kSliceCycles = 1000;
  Board& b = Board::current();
  sim::Clock& clock = b.clock();
  uint64_t end = clock.cycles() + kCyclesPerLoop * loops;
  for (uint64_t now = clock.cycles(); now < end; now = clock.cycles()) {
    uint64_t slice = kSliceCycles;
    if (b.scheduler().other_waits_masked()) {
      uint64_t next = clock.next_event();
      if (next == UINT64_MAX) slice = end - now;
      else if (next > now) slice = std::max(kSliceCycles, (next - now + kSliceCycles - 1) / kSliceCycles * kSliceCycles);
    }
    clock.spend(std::min(end - now, slice));
    sim::native_checkpoint(b);
  }
}

extern "C" void zs_poison(uint32_t kaddr, uint32_t size) {
#ifdef SIM_ASAN
  __asan_poison_memory_region(sim::kwin(kaddr), size);
#else
  (void)kaddr;
  (void)size;
#endif
}

extern "C" void zs_unpoison(uint32_t kaddr, uint32_t size) {
#ifdef SIM_ASAN
  __asan_unpoison_memory_region(sim::kwin(kaddr), size);
#else
  (void)kaddr;
  (void)size;
#endif
}

extern "C" void zs_kernel_pte_store(uint32_t vaddr, uint32_t phys, uint32_t valid) {
  sim::Window& window = Board::current().window();
  if (valid) window.map_page(vaddr, phys);
  else window.unmap_page(vaddr);
}

extern "C" void zs_native_entry(uint32_t kaddr, void (*fn)(struct zs_regs* regs)) {
  Board::current().register_native_code(kaddr, [fn](sim::Cpu& cpu) {
    zs_regs regs;
    std::memcpy(regs.gpr, cpu.gpr, sizeof regs.gpr);
    regs.hi = cpu.hi;
    regs.lo = cpu.lo;
    regs.pc = cpu.gpr[31];
    fn(&regs);
    // The function may have switched kernel tasks, and this one may go on
    // on the other CPU: that CPU gets the registers.
    sim::Cpu& now = Board::current().current_cpu();
    (void)cpu;
    std::memcpy(now.gpr, regs.gpr, sizeof regs.gpr);
    now.gpr[0] = 0;
    now.hi = regs.hi;
    now.lo = regs.lo;
    now.jump(regs.pc);
  });
}

extern "C" void zs_eret_to(struct zs_regs* regs) {
  sim::Cpu& cpu = Board::current().current_cpu();
  cpu.eret();
  cpu.poke();
  regs->pc = cpu.pc;
}
