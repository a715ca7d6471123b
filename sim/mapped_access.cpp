// Loads and stores of native kernel code at mapped addresses (the kernel's
// user-memory routines): translated by the calling CPU as its kernel-mode
// instruction would be, with the TLB exception taken and served by the
// kernel's own handlers when the translation fails.
#include <zelvo/seam.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "board.h"

namespace sim {

namespace {

// The words at which the handlers' ERET ends a run: the access's epc
// (retry) and epc + 4 (its fix-up). Registered once per board and address.
void watch_return(Board& board, uint32_t address) {
  static std::mutex mutex;
  static uint64_t registered_for = 0;
  static std::unordered_set<uint32_t> registered;
  std::lock_guard<std::mutex> hold(mutex);
  if (registered_for != board.serial()) {
    registered.clear();
    registered_for = board.serial();
  }
  if (!registered.insert(address).second) return;
  board.register_native_code(address, [&board](Cpu& cpu) { board.interpreter(cpu.id).request_stop(); });
}

// The exception vector the failed translation entered must hold the
// kernel's handler, in RAM or as native code registered there. Before the kernel's exception set-up has run it holds
// zeros: run as no-ops up to the access's watched word, they would retry
// the access, fault again and never come back. Stop and say so instead.
void check_vector_has_code(Board& board, const Cpu& cpu, uint32_t vaddr) {
  if (board.native_code_at(cpu.pc)) return;
  const uint8_t* p = board.kernel_ram(cpu.pc, 16);
  if (!p) return;
  for (int i = 0; i < 16; ++i)
    if (p[i]) return;
  std::fprintf(stderr,
               "sim: CPU %d: a kernel access to %#x faulted into the exception vector at %#x, which holds no code "
               "(the kernel's exception set-up has not run)\n",
               cpu.id, vaddr, cpu.pc);
  // A status rather than a signal, so that a check can expect the message.
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs the exception the failed translation raised until the kernel's
// handlers return from it; returns where they returned to. The interpreted
// state of the CPU (a user program a native entry serves) is kept around
// it, as it is around a call of generated code.
uint32_t run_handlers(Board& board, Cpu& cpu) {
  uint32_t gpr[32], hi = cpu.hi, lo = cpu.lo;
  std::memcpy(gpr, cpu.gpr, sizeof gpr);
  cpu.poke();
  board.run_interpreted_until_stopped();
  Cpu& now = board.current_cpu();  // this CPU, or the other if a handler slept and the task moved
  uint32_t resumed = now.pc;
  std::memcpy(now.gpr, gpr, sizeof gpr);
  now.hi = hi;
  now.lo = lo;
  return resumed;
}

// Through the kernel's direct map: the pages a copy reaches (page cache,
// kernel buffers) are mostly ones the kernel's native code touches there.
uint8_t* ram_bytes(Board& board, uint64_t phys, uint32_t width) {
  if (phys >= (uint64_t{1} << 32)) return nullptr;
  return board.window().direct(uint32_t(phys), width);
}

// Translates vaddr for a load or store by the calling CPU, serving faults
// through the kernel's handlers until the translation succeeds (true, with
// *phys) or the handlers return to the fix-up (false). *served tells whether
// any handler ran, which may have changed other translations.
bool translate_served(Board& board, uint32_t vaddr, bool store, uint32_t epc, uint64_t* phys, bool* served) {
  *served = false;
  for (;;) {
    Cpu& cpu = board.current_cpu();
    if (board.interpreter(cpu.id).translate_data(vaddr, store, epc, phys)) return true;
    check_vector_has_code(board, cpu, vaddr);
    *served = true;
    uint32_t resumed = run_handlers(board, cpu);
    if (resumed == epc + 4) return false;
    if (resumed != epc) {
      std::fprintf(stderr, "sim: a user-memory fault returned to %#x, not to %#x or its fix-up\n", resumed, epc);
      std::abort();
    }
  }
}

// Translates vaddr for a store of width bytes, serving faults through the
// kernel's handlers; the RAM bytes, or null after a fault ended in the
// fix-up. Aborts for device memory, which has no atomic operations.
uint8_t* translate_for_store(Board& board, uint32_t vaddr, uint32_t width, uint32_t epc, uint64_t* phys);

SIM_PROCESSOR_ACCESS uint32_t mapped_access(uint32_t vaddr, uint32_t width, bool store, uint32_t* value,
                                           uint32_t epc) {
  Board& board = Board::current();
  if ((width != 1 && width != 2 && width != 4) || (vaddr & (width - 1))) {
    std::fprintf(stderr, "sim: mapped access of %u bytes at %#x\n", width, vaddr);
    std::abort();
  }
  watch_return(board, epc);
  watch_return(board, epc + 4);
  for (;;) {
    Cpu& cpu = board.current_cpu();
    uint64_t phys;
    if (board.interpreter(cpu.id).translate_data(vaddr, store, epc, &phys)) {
      if (uint8_t* p = ram_bytes(board, phys, width)) {
        if (store) {
          std::memcpy(p, value, width);
          board.note_store(uint32_t(phys), width);
        } else {
          *value = 0;
          std::memcpy(value, p, width);
        }
      } else if (store) {
        board.bus().write(uint32_t(phys), int(width), *value);
      } else {
        *value = board.bus().read(uint32_t(phys), int(width));
      }
      return 0;
    }
    check_vector_has_code(board, cpu, vaddr);
    uint32_t resumed = run_handlers(board, cpu);
    if (resumed == epc + 4) return 1;
    if (resumed != epc) {
      std::fprintf(stderr, "sim: a user-memory fault returned to %#x, not to %#x or its fix-up\n", resumed, epc);
      std::abort();
    }
  }
}

uint8_t* translate_for_store(Board& board, uint32_t vaddr, uint32_t width, uint32_t epc, uint64_t* phys) {
  watch_return(board, epc);
  watch_return(board, epc + 4);
  bool served;
  if (!translate_served(board, vaddr, true, epc, phys, &served)) return nullptr;
  uint8_t* p = ram_bytes(board, *phys, width);
  if (!p) {
    std::fprintf(stderr, "sim: atomic access to device memory at %#x\n", vaddr);
    std::abort();
  }
  return p;
}

uint32_t mapped_cmpxchg(uint32_t vaddr, uint32_t expected, uint32_t desired, uint32_t epc, uint32_t* found) {
  Board& board = Board::current();
  if (vaddr & 3) {
    std::fprintf(stderr, "sim: compare-and-exchange at unaligned %#x\n", vaddr);
    std::abort();
  }
  uint64_t phys;
  uint8_t* p = translate_for_store(board, vaddr, 4, epc, &phys);
  if (!p) return 1;
  auto* word = reinterpret_cast<uint32_t*>(p);
  uint32_t old = expected;
  if (__atomic_compare_exchange_n(word, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    board.note_store(uint32_t(phys), 4);
  *found = old;
  return 0;
}

// The smallest page the TLB maps: a run inside one such page needs one
// translation per side.
constexpr uint32_t kSmallPage = 4096;

uint32_t page_left(uint32_t vaddr) { return kSmallPage - (vaddr & (kSmallPage - 1)); }

// Moves one run within a page between translated ends, at least one of them
// device memory: words where both ends are aligned, bytes elsewhere, each
// through the bus or RAM as a single load or store would go.
void move_through_bus(Board& board, uint64_t to, uint64_t from, uint32_t len) {
  for (uint32_t done = 0; done < len;) {
    uint32_t width = len - done >= 4 && !((to + done) & 3) && !((from + done) & 3) ? 4 : 1;
    uint32_t v = 0;
    if (uint8_t* s = ram_bytes(board, from + done, width)) {
      std::memcpy(&v, s, width);
    } else {
      v = board.bus().read(uint32_t(from + done), int(width));
    }
    if (uint8_t* d = ram_bytes(board, to + done, width)) {
      std::memcpy(d, &v, width);
      board.note_store(uint32_t(to + done), width);
    } else {
      board.bus().write(uint32_t(to + done), int(width), v);
    }
    done += width;
  }
}

uint32_t mapped_copy(uint32_t dst, uint32_t src, uint32_t n, uint32_t epc, uint32_t* store_fault) {
  Board& board = Board::current();
  watch_return(board, epc);
  watch_return(board, epc + 4);
  *store_fault = 0;
  while (n) {
    uint32_t run = std::min({n, page_left(src), page_left(dst)});
    uint64_t from, to;
    bool served;
    // Serving the store's fault may have changed the load's page (or the
    // TLB entry that held it): translate the load again until both ends
    // translate with no handler run in between.
    do {
      if (!translate_served(board, src, false, epc, &from, &served)) return n;
      if (!translate_served(board, dst, true, epc, &to, &served)) {
        *store_fault = 1;
        return n;
      }
    } while (served);
    uint8_t* s = ram_bytes(board, from, run);
    uint8_t* d = ram_bytes(board, to, run);
    if (s && d) {
      std::memmove(d, s, run);
      board.note_store(uint32_t(to), run);
    } else {
      move_through_bus(board, to, from, run);
    }
    src += run;
    dst += run;
    n -= run;
  }
  return 0;
}

uint32_t mapped_fill(uint32_t dst, uint32_t byte, uint32_t n, uint32_t epc) {
  Board& board = Board::current();
  watch_return(board, epc);
  watch_return(board, epc + 4);
  uint32_t word = (byte & 0xffu) * 0x01010101u;
  while (n) {
    uint32_t run = std::min(n, page_left(dst));
    uint64_t to;
    bool served;
    if (!translate_served(board, dst, true, epc, &to, &served)) return n;
    if (uint8_t* d = ram_bytes(board, to, run)) {
      std::memset(d, int(byte & 0xffu), run);
      board.note_store(uint32_t(to), run);
    } else {
      for (uint32_t done = 0; done < run;) {
        uint32_t width = run - done >= 4 && !((to + done) & 3) ? 4 : 1;
        board.bus().write(uint32_t(to + done), int(width), width == 4 ? word : byte & 0xffu);
        done += width;
      }
    }
    dst += run;
    n -= run;
  }
  return 0;
}

}  // namespace

}  // namespace sim

extern "C" uint32_t zs_mapped_load(uint32_t vaddr, uint32_t width, uint32_t epc, uint32_t* value) {
  return sim::mapped_access(vaddr, width, false, value, epc);
}

extern "C" uint32_t zs_mapped_store(uint32_t vaddr, uint32_t width, uint32_t value, uint32_t epc) {
  return sim::mapped_access(vaddr, width, true, &value, epc);
}

extern "C" uint32_t zs_mapped_copy(uint32_t dst, uint32_t src, uint32_t n, uint32_t epc, uint32_t* store_fault) {
  return sim::mapped_copy(dst, src, n, epc, store_fault);
}

extern "C" uint32_t zs_mapped_fill(uint32_t dst, uint32_t byte, uint32_t n, uint32_t epc) {
  return sim::mapped_fill(dst, byte, n, epc);
}

extern "C" uint32_t zs_mapped_cmpxchg(uint32_t vaddr, uint32_t expected, uint32_t desired, uint32_t epc,
                                      uint32_t* found) {
  return sim::mapped_cmpxchg(vaddr, expected, desired, epc, found);
}
