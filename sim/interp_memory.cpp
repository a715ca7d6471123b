// Address translation and the slow paths of fetches, loads and stores.
#include <cstring>

#include "interp.h"

namespace sim {

namespace {

// Physical addresses outside RAM go to the register bus (SoC registers, PCI
// windows); the bus reports those where no device answers.
bool bus_space(uint64_t phys) { return phys != 0 && phys < (uint64_t{1} << 32); }

constexpr uint32_t kWatchFetch = 4, kWatchLoad = 2, kWatchStore = 1;
constexpr uint32_t kWatchGlobal = 1u << 30;
constexpr uint32_t kCauseWP = 1u << 22;

}  // namespace

void Interpreter::raise_address_error(uint32_t vaddr, Access access, uint32_t pc, bool in_delay) {
  cpu_->cp0.at(kCp0BadVAddr, 0) = vaddr;
  raise(access == Access::kStore ? Exc::kAdES : Exc::kAdEL, pc, in_delay);
}

// TLB exceptions record the address three ways: BadVAddr, Context.BadVPN2
// (for the refill handler's page-table index) and EntryHi.VPN2 (ready for
// TLBP/TLBWR, keeping the current ASID).
void Interpreter::raise_tlb(Exc code, uint32_t vaddr, bool refill, uint32_t pc, bool in_delay) {
  Cp0& c = cpu_->cp0;
  c.at(kCp0BadVAddr, 0) = vaddr;
  uint32_t& context = c.at(kCp0Context, 0);
  context = (context & 0xff800000u) | ((vaddr >> 9) & 0x007ffff0u);
  uint32_t& hi = c.at(kCp0EntryHi, 0);
  hi = (vaddr & 0xffffe000u) | (hi & 0xffu);
  raise_at(code, pc, in_delay, 0, refill);
}

Interpreter::Translation Interpreter::translate(uint32_t vaddr, Access access, uint32_t pc, bool in_delay) {
  uint32_t status = cpu_->cp0.at(kCp0Status, 0);
  if (vaddr >= 0x80000000u) {
    if (cpu_->user_mode()) {
      raise_address_error(vaddr, access, pc, in_delay);
      return {false, 0};
    }
    if (vaddr < 0xC0000000u) return {true, vaddr & 0x1fffffffu};
  } else if (status & kStatusERL) {
    return {true, vaddr};  // kuseg is unmapped while ERL is set
  }
  Tlb::Match m = cpu_->tlb.lookup(vaddr, uint8_t(cpu_->cp0.at(kCp0EntryHi, 0)));
  Exc miss = access == Access::kStore ? Exc::kTlbS : Exc::kTlbL;
  if (m.index < 0) {
    raise_tlb(miss, vaddr, true, pc, in_delay);
    return {false, 0};
  }
  if (!m.valid) {
    raise_tlb(miss, vaddr, false, pc, in_delay);
    return {false, 0};
  }
  if (access == Access::kStore && !m.dirty) {
    raise_tlb(Exc::kMod, vaddr, false, pc, in_delay);
    return {false, 0};
  }
  return {true, m.phys};
}

bool Interpreter::translate_data(uint32_t vaddr, bool store, uint32_t pc, uint64_t* phys) {
  Translation t = translate(vaddr, store ? Access::kStore : Access::kLoad, pc, false);
  *phys = t.phys;
  return t.ok;
}

// One watch register pair: WatchLo holds a doubleword address and the
// conditions, WatchHi the address bits to ignore, the ASID (or G) and the
// conditions that fired. Inside a handler (EXL or ERL) the exception is only
// noted in Cause.WP.
bool Interpreter::watch_hit(uint32_t vaddr, uint32_t bit, uint32_t pc, bool in_delay) {
  Cp0& c = cpu_->cp0;
  uint32_t lo = c.at(kCp0WatchLo, 0);
  if (!(lo & bit)) return false;
  uint32_t& hi = c.at(kCp0WatchHi, 0);
  uint32_t ignore = (hi & 0xff8u) | 7u;
  if ((vaddr | ignore) != (lo | ignore)) return false;
  if (!(hi & kWatchGlobal) && ((hi >> 16) & 0xff) != (c.at(kCp0EntryHi, 0) & 0xff)) return false;
  hi |= bit;
  if (c.at(kCp0Status, 0) & (kStatusEXL | kStatusERL)) {
    cp0_cause_update(*cpu_, 0, kCauseWP);
    return false;
  }
  raise(Exc::kWatch, pc, in_delay);
  return true;
}

// Decoded pages live as long as the interpreter, so a memo of their
// addresses never goes stale.
Interpreter::DecodedPage* Interpreter::decoded_page(uint32_t phys_page) {
  PageMemo& memo = decoded_memo_[phys_page & (kFetchSlots - 1)];
  if (memo.page && memo.phys_page == phys_page) return memo.page;
  auto& slot = decoded_[phys_page];
  if (!slot) {
    slot = std::make_unique<DecodedPage>();
    // The page holds code from now on: stores to it must leave the fast
    // path, which may have it in write_.
    forget_translations();
  }
  memo = PageMemo{phys_page, slot.get()};
  return slot.get();
}

const Block& Interpreter::check_block(uint32_t offset) {
  std::unique_ptr<Block>& slot = fetch_page_->blocks[offset >> 2];
  const uint8_t* p = fetch_host_ + offset;
  if (!slot || !slot->current(p)) slot = std::make_unique<Block>(p, offset, env_.isa);
  // Checked once per epoch in both modes. In parallel mode the other CPU's
  // stores to code reach this CPU's fetches at its next slice at the latest
  // (each slice starts an epoch), as another core's stores reach an
  // instruction fetch only once its caches are maintained: comparing the
  // block with memory before every run of it took a third of the time.
  slot->checked = code_epoch_;
  return *slot;
}

Interpreter::Fetch Interpreter::refill_fetch(uint32_t pc) {
  bool in_delay = cpu_->in_delay_slot;
  if (pc & 3) {
    raise_address_error(pc, Access::kFetch, pc, in_delay);
    return Fetch::kElsewhere;
  }
  FetchRef& ref = fetches_[(pc >> 12) & (kFetchSlots - 1)];
  if (!watch_ && ref.tag == ((pc & ~0xfffu) | 1u) && ref.epoch == epoch_) {
    fetch_tag_ = pc & ~0xfffu;
    fetch_host_ = ref.host;
    fetch_page_ = ref.page;
    return Fetch::kReady;
  }
  if (watch_ && watch_hit(pc, kWatchFetch, pc, in_delay)) return Fetch::kElsewhere;
  Translation t = translate(pc, Access::kFetch, pc, in_delay);
  if (!t.ok) return Fetch::kElsewhere;
  uint8_t* host = t.phys < (uint64_t{1} << 32) ? env_.ram->phys(uint32_t(t.phys & ~0xfffu), 4096) : nullptr;
  if (!host) {
    // Code outside RAM runs only as a registered native entry (the boot
    // firmware); anything else there is a bus error.
    if (pc >= 0x80000000u && pc < 0xC0000000u && env_.natives->find(pc))
      return exec_native(pc, in_delay) == After::kMoved ? Fetch::kMoved : Fetch::kElsewhere;
    raise(Exc::kIbe, pc, in_delay);
    return Fetch::kElsewhere;
  }
  // While watching fetches every instruction comes through here.
  fetch_tag_ = (watch_ & kWatchFetch) ? 1 : pc & ~0xfffu;
  fetch_host_ = host;
  fetch_page_ = decoded_page(uint32_t(t.phys >> 12));
  if (!watch_) ref = FetchRef{(pc & ~0xfffu) | 1u, epoch_, host, fetch_page_};
  return Fetch::kReady;
}

uint8_t* Interpreter::data_slow(uint32_t vaddr, uint32_t size, Access access, uint32_t pc, bool in_delay,
                                uint64_t* mmio) {
  *mmio = 0;
  if (vaddr & (size - 1)) {
    raise_address_error(vaddr, access, pc, in_delay);
    return nullptr;
  }
  if (watch_ && watch_hit(vaddr, access == Access::kStore ? kWatchStore : kWatchLoad, pc, in_delay)) return nullptr;
  Translation t = translate(vaddr, access, pc, in_delay);
  if (!t.ok) return nullptr;
  uint8_t* host = t.phys < (uint64_t{1} << 32) ? env_.ram->phys(uint32_t(t.phys & ~0xfffu), 4096) : nullptr;
  if (host) {
    // A store to a page that holds code: blocks are compared with memory
    // again, and the page stays out of write_ so that every store to it
    // comes this way.
    if (access == Access::kStore && decoded_.count(uint32_t(t.phys >> 12))) {
      code_may_have_changed();
      return host + (vaddr & 0xfff);
    }
    if (watch_) return host + (vaddr & 0xfff);  // every access must be checked
    PageRef& ref = (access == Access::kStore ? write_ : read_)[(vaddr >> 12) & (kDataSlots - 1)];
    ref = PageRef{page_key(vaddr, epoch_), reinterpret_cast<uintptr_t>(host) - (vaddr & ~0xfffu)};
    return host + (vaddr & 0xfff);
  }
  if (bus_space(t.phys)) {
    *mmio = t.phys;
    return nullptr;
  }
  raise(Exc::kDbe, pc, in_delay);
  return nullptr;
}

bool Interpreter::bus_access(uint64_t phys, uint32_t size, bool write, uint32_t& value, uint32_t pc,
                             bool in_delay) {
  flush_cycles();
  code_may_have_changed();  // a device may move data into RAM
  Bus& bus = *env_.bus;
  bool answered = write ? bus.try_write(uint32_t(phys), int(size), value) : bus.try_read(uint32_t(phys), int(size), value);
  if (!answered) {
    raise(Exc::kDbe, pc, in_delay);
    return false;
  }
  return true;
}

namespace {

// Loads and stores of 1, 2 or 4 bytes as single accesses (no library copy).
SIM_PROCESSOR_ACCESS uint32_t load_bytes(const uint8_t* p, uint32_t size) {
  switch (size) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

SIM_PROCESSOR_ACCESS void store_bytes(uint8_t* p, uint32_t size, uint32_t value) {
  switch (size) {
    case 1: *p = uint8_t(value); break;
    case 2: {
      uint16_t v = uint16_t(value);
      std::memcpy(p, &v, 2);
      break;
    }
    default: std::memcpy(p, &value, 4); break;
  }
}

}  // namespace

Interpreter::Done Interpreter::load_slow(uint32_t vaddr, uint32_t size, uint32_t& out, uint32_t pc, bool in_delay) {
  uint64_t mmio;
  uint8_t* p = data_slow(vaddr, size, Access::kLoad, pc, in_delay, &mmio);
  if (p) {
    out = load_bytes(p, size);
    return Done::kGoOn;
  }
  return mmio && bus_access(mmio, size, false, out, pc, in_delay) ? Done::kEndRun : Done::kFaulted;
}

Interpreter::Done Interpreter::store_slow(uint32_t vaddr, uint32_t size, uint32_t value, uint32_t pc, bool in_delay,
                                          const Run& run) {
  uint64_t mmio;
  uint8_t* p = data_slow(vaddr, size, Access::kStore, pc, in_delay, &mmio);
  if (p) {
    store_bytes(p, size, value);
    env_.links->store(p, size);
    return after_store(p, run);
  }
  return mmio && bus_access(mmio, size, true, value, pc, in_delay) ? Done::kEndRun : Done::kFaulted;
}

}  // namespace sim
