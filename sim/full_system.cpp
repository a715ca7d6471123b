// Full-system mode: the board runs the mipsel kernel image itself. The image
// is loaded into RAM as the boot firmware loads it, CPU 0 enters it with the
// firmware's hand-off registers, and from then on every instruction, kernel
// and user, runs in the interpreter. The firmware's call entry stays native
// code at its boot-ROM address, which the interpreter runs when the kernel
// jumps there; device registers are reached by physical address through the
// same bus and models as in the hosted build.
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "elf_loader.h"

namespace sim {

namespace {

constexpr size_t kCpuStackSize = 256 * 1024;
constexpr uint32_t kFirmwareStackReserve = 64;

}  // namespace

bool Board::load_image(const std::vector<uint8_t>& file, uint32_t* entry, std::string& error) {
  ElfImage image;
  auto memory = [this](uint32_t vaddr, uint32_t len) { return kseg_memory(vaddr, len); };
  if (!load_elf(file, memory, image, error)) return false;
  *entry = image.entry;
  return true;
}

// The host stack of a CPU's context only holds the interpreter's own frames:
// the kernel's stacks are in simulated RAM, reached by its instructions.
Context& Board::interpreted_context(int cpu) {
  cpu_stacks_[cpu] = std::make_unique<uint8_t[]>(kCpuStackSize);
  uint8_t* lo = cpu_stacks_[cpu].get();
  auto top = reinterpret_cast<uintptr_t>(lo + kCpuStackSize) & ~uintptr_t{15};
  started_[cpu] = Started{this, nullptr};
  return new_context(lo, kCpuStackSize, top, [](void* p) {
    auto* s = static_cast<Started*>(p);
    s->board->interpret_forever(int(s - s->board->started_));
  }, &started_[cpu]);
}

void Board::interpret_forever(int cpu) {
  for (;;) {
    Interpreter::Stop stop = interpreters_[cpu]->run(UINT64_MAX);
    if (stop == Interpreter::Stop::kWait) interpreted_wait(cpu);
  }
}

// WAIT: the CPU idles until an interrupt line that Status.IM lets through is
// pending (whether IE then lets it in is the interpreter's business). Time
// goes on meanwhile: the other CPU runs if it can, else the clock moves to
// its next event.
void Board::interpreted_wait(int cpu) {
  Cpu& self = cpus_[cpu];
  // A WAIT that a pending interrupt ends at once (one that IE keeps out, as
  // in a CPU parked for good with interrupts off) still passes a check
  // point: a CPU spinning on it would otherwise keep the other from ever
  // getting its turn, or, on a thread of its own, never see the run end.
  if (cp0_pending_interrupts(self)) {
    scheduler_.checkpoint();
    return;
  }
  if (scheduler_.parallel()) {
    scheduler_.wait();
    return;
  }
  while (!cp0_pending_interrupts(self)) {
    self.state = CpuState::kWaiting;
    if (cpus_[1 - cpu].state == CpuState::kRunning && cpus_[1 - cpu].context) {
      scheduler_.switch_to(1 - cpu);
    } else if (!clock_.skip_to_next_event()) {
      std::fprintf(stderr, "sim: CPU %d waits for an interrupt that nothing can raise\n", cpu);
      end_run(1);
      break;  // outside a run end_run returns: the code goes on
    }
  }
  self.state = CpuState::kRunning;
}

int Board::run_image(uint32_t entry) {
  full_system_ = true;
  Cpu& cpu0 = cpus_[0];
  uint32_t args[4] = {Tlx::kHandle, 0, Tlx::kEntry, config_.seal};
  for (int i = 0; i < 4; ++i) cpu0.gpr[4 + i] = args[i];
  // The firmware enters the image on its own stack, at the top of low RAM,
  // which the entry code's first call (the board hook) still uses.
  cpu0.gpr[29] = kKseg0 + uint32_t(ram_.low_size()) - kFirmwareStackReserve;
  cpu0.jump(entry);
  cpu0.poke();
  Context& boot = interpreted_context(0);
  scheduler_.set_current(0);
  scheduler_.start(0, &boot);
  running_ = true;
  if (scheduler_.parallel()) {
    scheduler_.run_parallel(device_lock_);
    exit_status_ = scheduler_.end_status();
  } else {
    Context::switch_to(main_, boot);
  }
  running_ = false;
  return exit_status_;
}

}  // namespace sim
