#include "user_runner.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint64_t kRamSize = 64u << 20;
constexpr uint32_t kPageMask16M = 0x01ffe000;
// EntryLo of a 16 MB frame: PFN, cacheable (3), dirty, valid, global.
uint32_t entry_lo(uint32_t phys) { return ((phys >> 12) << 6) | (3u << 3) | kEntryLoDirty | kEntryLoValid | kEntryLoGlobal; }

}  // namespace

UserRunner::UserRunner(Isa isa)
    : ram_(kRamSize),
      clock_(100000000, Clock::Mode::kVirtual),
      interp_(Interpreter::Env{
          .ram = &ram_, .bus = &bus_, .clock = &clock_, .natives = &natives_, .links = &links_, .isa = isa}) {
  cpu_.reset(0);
  interp_.attach(cpu_);
  install_vector(kEbase);
  install_vector(kEbase + 0x180);
  install_vector(kEbase + 0x200);
  install_vector(kBevVector);
}

void UserRunner::install_vector(uint32_t address) {
  std::memcpy(ram_.phys(address & 0x1fffffff, 4), &kNativeEntryWord, 4);
  natives_.add(address, [this](Cpu& cpu) { exception(cpu); });
}

uint8_t* UserRunner::user_memory(uint32_t vaddr, uint32_t len) {
  if (uint64_t{vaddr} + len > kUserMemory) return nullptr;
  return ram_.phys(vaddr, len);
}

bool UserRunner::load(const std::string& path, std::string& error) {
  std::vector<uint8_t> file;
  return read_file(path, file, error) && load(file, error);
}

bool UserRunner::load(const std::vector<uint8_t>& elf, std::string& error) {
  ElfImage img;
  if (!load_elf(elf, [this](uint32_t a, uint32_t n) { return user_memory(a, n); }, img, error)) return false;
  start(img.entry);
  return true;
}

void UserRunner::load_words(uint32_t address, const std::vector<uint32_t>& words) {
  std::memcpy(user_memory(address, uint32_t(words.size() * 4)), words.data(), words.size() * 4);
  start(address);
}

// User mode, interrupts off, normal vectors; one wired entry maps the first
// 32 MB one to one for every ASID.
void UserRunner::start(uint32_t entry) {
  cpu_.reset(0);
  std::memset(cpu_.gpr, 0, sizeof cpu_.gpr);
  cpu_.hi = cpu_.lo = 0;
  Cp0& c = cpu_.cp0;
  c.at(kCp0Status, 0) = 2u << 3;
  c.at(kCp0PageMask, 0) = kPageMask16M;
  c.at(kCp0EntryHi, 0) = 0;
  c.at(kCp0EntryLo0, 0) = entry_lo(0);
  c.at(kCp0EntryLo1, 0) = entry_lo(16u << 20);
  c.at(kCp0Index, 0) = 0;
  TlbEntry e{kPageMask16M, 0, {entry_lo(0) & ~1u, entry_lo(16u << 20) & ~1u}, true};
  cpu_.tlb.write(0, e);
  c.at(kCp0Wired, 0) = 1;
  c.at(kCp0PageMask, 0) = 0;
  cpu_.gpr[29] = kStackTop - 32;
  cpu_.jump(entry);
  cpu_.poke();
  result_ = Result{};
  output_.clear();
}

UserRunner::Result UserRunner::run(uint64_t max_instructions) {
  uint64_t before = interp_.instructions();
  while (max_instructions > interp_.instructions() - before) {
    Interpreter::Stop stop = interp_.run(max_instructions - (interp_.instructions() - before));
    if (stop == Interpreter::Stop::kRequested) break;
    if (stop == Interpreter::Stop::kWait && !clock_.skip_to_next_event()) break;
  }
  result_.instructions = interp_.instructions() - before;
  return result_;
}

void UserRunner::exception(Cpu& cpu) {
  Exc code = Exc((cpu.cp0.at(kCp0Cause, 0) & kCauseExcMask) >> kCauseExcShift);
  Action action;
  if (code == Exc::kSys) action = system_call(cpu);
  else action = handler_ ? handler_(cpu, code) : Action::kStop;
  if (action == Action::kResume) {
    cpu.eret();
    return;
  }
  if (!result_.exited) {
    result_.stopped_on_exception = true;
    result_.exception = code;
  }
  interp_.request_stop();
}

UserRunner::Action UserRunner::system_call(Cpu& cpu) {
  uint32_t* r = cpu.gpr;
  cpu.cp0.at(kCp0Epc, 0) += 4;
  switch (r[2]) {
    case kSysExit:
      result_.exited = true;
      result_.exit_status = r[4];
      return Action::kStop;
    case kSysWrite: {
      uint8_t* p = user_memory(r[5], r[6]);
      if (!p) {
        r[2] = 14;  // EFAULT
        r[7] = 1;
        return Action::kResume;
      }
      output_.append(reinterpret_cast<char*>(p), r[6]);
      r[2] = r[6];
      r[7] = 0;
      return Action::kResume;
    }
    default:
      cpu.cp0.at(kCp0Epc, 0) -= 4;
      return handler_ ? handler_(cpu, Exc::kSys) : Action::kStop;
  }
}

}  // namespace sim
