// Runs a static MIPS executable in user mode on one simulated CPU, without
// a kernel: the program's memory is mapped one to one (virtual = physical)
// by a wired TLB entry, and every exception reaches a native handler at the
// exception vectors. The handler serves the two system calls a test program
// needs, exit (4001) and write (4004), by their o32 numbers, and hands every
// other exception to the owner's callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "cpu.h"
#include "elf_loader.h"
#include "interp.h"
#include "memory.h"

namespace sim {

class UserRunner {
 public:
  // Memory the program sees: [0, kUserMemory), mapped by two 16 MB pages.
  static constexpr uint32_t kUserMemory = 32u << 20;
  static constexpr uint32_t kStackTop = 16u << 20;
  static constexpr uint32_t kSysExit = 4001;
  static constexpr uint32_t kSysWrite = 4004;

  enum class Action { kResume, kStop };
  // Gets the CPU with its CP0 as the exception left it; kResume returns with
  // ERET (to EPC, which the callback may change).
  using ExceptionHandler = std::function<Action(Cpu&, Exc)>;

  struct Result {
    bool exited = false;
    uint32_t exit_status = 0;
    bool stopped_on_exception = false;
    Exc exception = Exc::kInt;
    uint64_t instructions = 0;
  };

  explicit UserRunner(Isa isa = Isa::kMips32r1);

  bool load(const std::string& path, std::string& error);
  bool load(const std::vector<uint8_t>& elf, std::string& error);
  // Puts raw instruction words at a user address and starts there.
  void load_words(uint32_t address, const std::vector<uint32_t>& words);

  void on_exception(ExceptionHandler handler) { handler_ = std::move(handler); }
  Result run(uint64_t max_instructions = 1ull << 32);

  Cpu& cpu() { return cpu_; }
  Interpreter& interpreter() { return interp_; }
  Ram& ram() { return ram_; }
  Bus& bus() { return bus_; }
  Clock& clock() { return clock_; }
  NativeTable& natives() { return natives_; }
  LinkMonitor& links() { return links_; }
  const std::string& output() const { return output_; }
  // Host bytes of user memory, or null outside it.
  uint8_t* user_memory(uint32_t vaddr, uint32_t len);

 private:
  void start(uint32_t entry);
  void install_vector(uint32_t address);
  void exception(Cpu& cpu);
  Action system_call(Cpu& cpu);

  Ram ram_;
  Bus bus_;
  Clock clock_;
  NativeTable natives_;
  LinkMonitor links_;
  Cpu cpu_;
  Interpreter interp_;
  ExceptionHandler handler_;
  std::string output_;
  Result result_;
};

}  // namespace sim
