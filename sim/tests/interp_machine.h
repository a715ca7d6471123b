// A small machine for the interpreter's tests: runs a few instruction words
// in user or kernel mode and records the first exception that is not the
// closing exit call, with the CP0 state it left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "mips_asm.h"
#include "user_runner.h"

namespace sim::testing {

struct Trap {
  Exc code = Exc::kInt;
  uint32_t vector = 0;  // where the CPU went
  uint32_t epc = 0, cause = 0, status = 0, bad_vaddr = 0, context = 0, entry_hi = 0;
  bool bd() const { return cause & kCauseBD; }
  uint32_t ce() const { return (cause >> kCauseCEShift) & 3; }
};

class Machine {
 public:
  static constexpr uint32_t kCode = 0x00400000;   // user code
  static constexpr uint32_t kData = 0x00500000;   // user data
  static constexpr uint32_t kKernelCode = 0x80400000;  // the same memory through kseg0

  // Exceptions after the first are resumed after the faulting instruction
  // when resume is set; by default the run stops at the first.
  bool resume_after_trap = false;
  std::vector<Trap> traps;

  explicit Machine(Isa isa = Isa::kMips32r1) : runner(isa) {
    runner.on_exception([this](Cpu& cpu, Exc code) {
      Trap t;
      t.code = code;
      t.vector = cpu.pc;
      const Cp0& c = cpu.cp0;
      t.epc = c.at(kCp0Epc, 0);
      t.cause = cp0_cause(cpu);
      t.status = c.at(kCp0Status, 0);
      t.bad_vaddr = c.at(kCp0BadVAddr, 0);
      t.context = c.at(kCp0Context, 0);
      t.entry_hi = c.at(kCp0EntryHi, 0);
      traps.push_back(t);
      if (!resume_after_trap) return UserRunner::Action::kStop;
      cpu.cp0.at(kCp0Epc, 0) += (t.cause & kCauseBD) ? 8 : 4;
      return UserRunner::Action::kResume;
    });
  }

  // Loads code (followed by the exit call) and sets registers; kernel mode
  // runs it through kseg0 with Status = CU0.
  void load(std::vector<uint32_t> code, std::initializer_list<std::pair<int, uint32_t>> regs = {},
            bool kernel = false) {
    using namespace mips;
    code.push_back(addiu(v0, zero, int32_t(UserRunner::kSysExit)));
    code.push_back(syscall());
    code.push_back(nop);
    runner.load_words(kCode, code);
    for (auto [r, v] : regs) runner.cpu().gpr[r] = v;
    if (kernel) {
      runner.cpu().cp0.at(kCp0Status, 0) = kStatusCU0;
      runner.cpu().jump(kKernelCode);
    }
    traps.clear();
  }

  UserRunner::Result run(std::vector<uint32_t> code, std::initializer_list<std::pair<int, uint32_t>> regs = {},
                         bool kernel = false, uint64_t budget = 100000) {
    load(std::move(code), regs, kernel);
    return runner.run(budget);
  }

  uint32_t& reg(int r) { return runner.cpu().gpr[r]; }
  uint8_t* mem(uint32_t vaddr, uint32_t len = 4) { return runner.user_memory(vaddr, len); }
  uint32_t word(uint32_t vaddr) {
    uint32_t v;
    std::memcpy(&v, mem(vaddr), 4);
    return v;
  }
  void set_word(uint32_t vaddr, uint32_t v) { std::memcpy(mem(vaddr), &v, 4); }
  Cp0& cp0() { return runner.cpu().cp0; }

  UserRunner runner;
};

}  // namespace sim::testing
