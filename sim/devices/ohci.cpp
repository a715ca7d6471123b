#include "ohci.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// HcControl
constexpr uint32_t kPle = 1u << 2, kIe = 1u << 3, kCle = 1u << 4, kBle = 1u << 5, kHcfs = 3u << 6,
                   kSuspend = 3u << 6, kIr = 1u << 8, kRwc = 1u << 9;
// HcCommandStatus
constexpr uint32_t kHcr = 1u << 0, kClf = 1u << 1, kBlf = 1u << 2, kOcr = 1u << 3;
// Interrupts
constexpr uint32_t kWdh = 1u << 1, kSf = 1u << 2, kUe = 1u << 4, kFno = 1u << 5, kRhsc = 1u << 6,
                   kOc = 1u << 30, kMie = 1u << 31;
// HcRhStatus
constexpr uint32_t kOcic = 1u << 17, kDrwe = 1u << 15;
// HcRhPortStatus
constexpr uint32_t kCcs = 1u << 0, kPes = 1u << 1, kPss = 1u << 2, kPoci = 1u << 3, kPrs = 1u << 4,
                   kPps = 1u << 8, kLsda = 1u << 9, kCsc = 1u << 16, kPesc = 1u << 17, kPssc = 1u << 18,
                   kOcicPort = 1u << 19, kPrsc = 1u << 20;
constexpr uint32_t kPortChanges = kCsc | kPesc | kPssc | kOcicPort | kPrsc;
// ED and TD words
constexpr uint32_t kEdSkip = 1u << 14, kEdIso = 1u << 15, kEdHalted = 1u << 0, kEdCarry = 1u << 1;
constexpr uint32_t kTdRounding = 1u << 18;
constexpr uint32_t kCcNoError = 0, kCcStall = 4, kCcNotResponding = 5, kCcOverrun = 8, kCcUnderrun = 9;
// One root port; no power switching; per-port over-current reporting; 2 ms
// from power-on to power-good.
constexpr uint32_t kRhDescriptorAValue = 0x01000000u | 1u << 11 | 1u << 9 | 1;
constexpr uint32_t kFmIntervalReset = 0x2EDF;  // 11999 bit times
constexpr int kResetFrames = 10;
constexpr int kMaxEds = 256, kMaxTds = 256;

}  // namespace

Ohci::Ohci(uint32_t base, std::string name, IrqLine irq, Clock& clock, Ram& ram, Ehci& companion)
    : RegisterDevice(base, kSize, std::move(name)), irq_(irq), clock_(clock), ram_(ram), companion_(companion) {
  reset_controller();
  control_ = 0;
  companion_.on_companion_change([this] { companion_changed(); });
  connected_ = connected();
}

Ohci::~Ohci() { companion_.on_companion_change(nullptr); }

void Ohci::set_firmware_owned(bool owned, bool refuse) {
  firmware_owned_ = owned;
  firmware_refuses_ = refuse;
  control_ = owned ? control_ | kIr : control_ & ~kIr;
}

void Ohci::reset_controller() {
  // A software reset leaves the controller suspended, its registers at
  // their reset values except interrupt routing and remote wake-up.
  control_ = (control_ & (kIr | kRwc)) | kSuspend;
  command_ = int_status_ = int_enable_ = hcca_ = 0;
  control_head_ = control_current_ = bulk_head_ = bulk_current_ = 0;
  fm_interval_ = kFmIntervalReset;
  periodic_start_ = 0;
  done_head_ = 0;
  ++generation_;
  frame_scheduled_ = false;
  update_interrupt();
}

bool Ohci::connected() const { return device() && companion_.companion_owns(); }

uint32_t Ohci::port_status() const {
  uint32_t v = port_ | kPps;
  if (connected()) {
    v |= kCcs;
    if (device()->speed() == UsbSpeed::kLow) v |= kLsda;
  }
  return v;
}

void Ohci::companion_changed() {
  bool now = connected();
  if (now == connected_) return;
  connected_ = now;
  port_ &= ~(kPes | kPrs | kPss);
  port_change(kCsc);
}

void Ohci::port_change(uint32_t bits) {
  port_ |= bits;
  int_status_ |= kRhsc;
  update_interrupt();
}

void Ohci::update_interrupt() {
  bool on = (int_enable_ & kMie) && (int_status_ & int_enable_ & ~kMie);
  irq_.set(on);
}

bool Ohci::read_register(uint32_t offset, uint32_t& value) {
  switch (offset) {
    case 0x00: value = 0x10; return true;  // revision 1.0
    case kControl: value = control_; return true;
    case kCommandStatus: value = command_; return true;
    case kInterruptStatus: value = int_status_; return true;
    case kInterruptEnable:
    case kInterruptDisable: value = int_enable_; return true;
    case kHcca: value = hcca_; return true;
    case 0x1C: value = 0; return true;  // period current ED
    case kControlHead: value = control_head_; return true;
    case 0x24: value = control_current_; return true;
    case kBulkHead: value = bulk_head_; return true;
    case 0x2C: value = bulk_current_; return true;
    case 0x30: value = 0; return true;  // done head
    case kFmInterval: value = fm_interval_; return true;
    case 0x38: value = 0; return true;  // frame remaining
    case kFmNumber: value = frame_ & 0xFFFF; return true;
    case kPeriodicStart: value = periodic_start_; return true;
    case 0x44: value = 0x628; return true;  // low-speed threshold
    case kRhDescriptorA: value = kRhDescriptorAValue; return true;
    case kRhDescriptorB: value = rh_b_; return true;
    case kRhStatus: value = rh_status_; return true;
    case kRhPortStatus: value = port_status(); return true;
    default: return false;
  }
}

bool Ohci::write_register(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kControl: write_control(value); break;
    case kCommandStatus:
      if (value & kHcr) {
        reset_controller();
        break;
      }
      command_ |= value & (kClf | kBlf);
      if ((value & kOcr) && firmware_owned_ && !firmware_refuses_) {
        firmware_owned_ = false;
        control_ &= ~kIr;
        int_status_ |= kOc;
      }
      break;
    case kInterruptStatus: int_status_ &= ~value; break;
    case kInterruptEnable: int_enable_ |= value; break;
    case kInterruptDisable: int_enable_ &= ~value; break;
    case kHcca: hcca_ = value & ~0xFFu; break;
    case kControlHead: control_head_ = value & ~0xFu; break;
    case 0x24: control_current_ = value & ~0xFu; break;
    case kBulkHead: bulk_head_ = value & ~0xFu; break;
    case 0x2C: bulk_current_ = value & ~0xFu; break;
    case kFmInterval:
      fm_interval_ = broken_frames_ ? value & 0x80003FFFu : value;
      break;
    case kPeriodicStart: periodic_start_ = broken_frames_ ? 0 : value & 0x3FFF; break;
    case kRhDescriptorA: break;
    case kRhDescriptorB: rh_b_ = value; break;
    case kRhStatus:
      if (value & kOcic) rh_status_ &= ~kOcic;
      if (value & kDrwe) rh_status_ |= kDrwe;
      if (value & (1u << 31)) rh_status_ &= ~kDrwe;
      break;
    case kRhPortStatus: write_port(value); break;
    default: return false;
  }
  update_interrupt();
  if (offset == kCommandStatus || offset == kRhPortStatus || offset == kInterruptEnable) kick();
  return true;
}

void Ohci::write_control(uint32_t value) {
  bool was = operational();
  // Interrupt routing belongs to firmware: software cannot change it.
  control_ = (value & ~kIr) | (control_ & kIr);
  if (operational() && !was) schedule_frame();
  if (!operational()) {
    ++generation_;
    frame_scheduled_ = false;
  }
}

void Ohci::write_port(uint32_t value) {
  port_ &= ~(value & kPortChanges);
  if (value & kCcs) port_ &= ~kPes;  // clear port enable
  if ((value & kPes) && connected()) port_ |= kPes;
  if ((value & kPss) && connected()) port_ |= kPss;
  if ((value & kPoci) && (port_ & kPss)) {
    port_ &= ~kPss;
    port_change(kPssc);
  }
  if (value & kPrs) {
    if (!connected()) {
      port_change(kCsc);
    } else if (!(port_ & kPrs)) {
      port_ |= kPrs;
      port_ &= ~kPes;
      reset_frames_ = kResetFrames;
    }
  }
}

void Ohci::kick() {
  if (!operational()) return;
  ++generation_;
  frame_scheduled_ = false;
  schedule_frame();
}

bool Ohci::busy() const {
  return ((control_ & (kCle | kBle)) && (command_ & (kClf | kBlf))) || (control_ & kPle) || done_head_ ||
         (port_ & kPrs) || (int_enable_ & kSf);
}

void Ohci::schedule_frame() {
  if (frame_scheduled_ || !operational()) return;
  frame_scheduled_ = true;
  uint64_t generation = generation_;
  // Frames follow each other quickly while there is work, and at the
  // bus's own pace while the controller idles.
  uint64_t delay = busy() ? clock_.hz() / 500000 : frame_cycles();
  clock_.at(clock_.cycles() + delay, [this, generation] {
    if (generation != generation_) return;
    frame_scheduled_ = false;
    run_frame();
    update_interrupt();
    schedule_frame();
  });
}

bool Ohci::unrecoverable() {
  int_status_ |= kUe;
  control_ = (control_ & ~kHcfs);  // back to reset: nothing runs
  ++generation_;
  frame_scheduled_ = false;
  return false;
}

void Ohci::run_frame() {
  if (!operational()) return;
  frame_ = (frame_ + 1) & 0xFFFF;
  if ((port_ & kPrs) && --reset_frames_ <= 0) {
    port_ &= ~kPrs;
    if (connected()) {
      device()->bus_reset();
      port_ |= kPes;
    }
    port_change(kPrsc);
  }
  if ((frame_ & 0x7FFF) == 0) int_status_ |= kFno;
  int_status_ |= kSf;
  if (hcca_) {
    if (!ram_.phys(hcca_, 256)) {
      unrecoverable();
      return;
    }
    put_word(hcca_ + 0x80, frame_);
  }
  if (hcca_ && (control_ & kPle)) {
    if (!run_list(word(hcca_ + 4 * (frame_ % 32)), true)) return;
  }
  if (control_ & kCle) {
    list_work_ = false;
    if (!run_list(control_head_, false)) return;
    if (!list_work_) command_ &= ~kClf;
  }
  if (control_ & kBle) {
    list_work_ = false;
    if (!run_list(bulk_head_, false)) return;
    if (!list_work_) command_ &= ~kBlf;
  }
  if (done_head_ && hcca_ && !(int_status_ & kWdh)) {
    uint32_t others = int_status_ & int_enable_ & ~(kWdh | kMie);
    put_word(hcca_ + 0x84, corrupt_done_queue(done_head_) | (others ? 1 : 0));
    done_head_ = 0;
    int_status_ |= kWdh;
  }
}

bool Ohci::run_list(uint32_t head, bool periodic) {
  uint32_t ed = head & ~0xFu;
  for (int i = 0; i < kMaxEds && ed; ++i) {
    if (!ram_.phys(ed, 16)) return unrecoverable();
    if (!run_ed(ed, periodic)) return false;
    ed = word(ed + 12) & ~0xFu;
  }
  return true;
}

bool Ohci::run_ed(uint32_t ed, bool periodic) {
  uint32_t info = word(ed);
  if (info & kEdSkip) return true;
  bool iso = info & kEdIso;
  if (iso && !(control_ & kIe)) return true;
  for (int i = 0; i < kMaxTds; ++i) {
    uint32_t head = word(ed + 8);
    uint32_t tail = word(ed + 4) & ~0xFu;
    uint32_t td = head & ~0xFu;
    if ((head & kEdHalted) || td == tail) return true;
    if (!ram_.phys(td, 32)) return unrecoverable();
    list_work_ = true;
    TdResult r = iso ? run_iso_td(info, td) : run_general_td(info, head, td);
    if (r != TdResult::kRetired) return true;
    // The ED's head moves past the TD, keeping the carry and the halt.
    put_word(ed + 8, (word(td + 8) & ~0xFu) | (head & (kEdCarry | kEdHalted)));
    retire(td);
    if (head & kEdHalted) return true;
    // Periodic EDs move one TD per frame.
    if (periodic) return true;
  }
  return true;
}

uint32_t Ohci::corrupt_done_queue(uint32_t head) {
  std::vector<uint8_t> damage = std::move(done_damage_);
  done_damage_.clear();
  for (size_t i = 0; i + 5 <= damage.size(); i += 5) {
    uint32_t mask = uint32_t(damage[i + 1] | damage[i + 2] << 8 | damage[i + 3] << 16 | uint32_t(damage[i + 4]) << 24);
    int selector = damage[i] % 9;
    if (selector == 0) {
      head ^= mask;
      continue;
    }
    uint32_t td = head & ~0xFu;
    if (selector > 4) td = word(td + 8) & ~0xFu;
    uint32_t at = td + 4 * uint32_t((selector - 1) % 4);
    // Damage lands only where the controller could write: in RAM.
    if (td && ram_.phys(at, 4)) put_word(at, word(at) ^ mask);
  }
  DoneFault fault = done_fault_;
  done_fault_ = DoneFault::kNone;
  switch (fault) {
    case DoneFault::kNone: return head;
    case DoneFault::kLoop: {
      uint32_t last = head;
      for (int i = 0; i < kMaxTds && (word(last + 8) & ~0xFu); ++i) last = word(last + 8) & ~0xFu;
      put_word(last + 8, head);
      return head;
    }
    case DoneFault::kLength:
      put_word(head + 4, word(head + 12) + 0x2000);
      return head;
    case DoneFault::kStray: return hcca_;
  }
  return head;
}

void Ohci::retire(uint32_t td) {
  put_word(td + 8, done_head_);
  done_head_ = td;
}

Ohci::TdResult Ohci::run_general_td(uint32_t ed_info, uint32_t& ed_head, uint32_t td) {
  uint32_t info = word(td), cbp = word(td + 4), be = word(td + 12);
  uint32_t addr = ed_info & 0x7F, ep = (ed_info >> 7) & 0xF;
  size_t maxp = std::max<size_t>((ed_info >> 16) & 0x7FF, 1);
  uint32_t dir = (ed_info >> 11) & 3;
  uint32_t pid = dir == 1 ? 1 : dir == 2 ? 2 : (info >> 19) & 3;
  uint32_t toggle = (info & (1u << 25)) ? (info >> 24) & 1 : (ed_head & kEdCarry) ? 1 : 0;
  // The buffer may cross one page boundary: from cbp to the end of its
  // page, then from the start of be's page.
  uint32_t total = 0;
  if (cbp) {
    if ((cbp & ~0xFFFu) == (be & ~0xFFFu)) total = be - cbp + 1;
    else total = (0x1000 - (cbp & 0xFFF)) + (be & 0xFFF) + 1;
  }
  auto phys_of = [&](uint32_t k) {
    uint32_t first = 0x1000 - (cbp & 0xFFF);
    if ((cbp & ~0xFFFu) == (be & ~0xFFFu) || k < first) return cbp + k;
    return (be & ~0xFFFu) + (k - first);
  };
  UsbDevice* dev = connected() && (port_ & kPes) ? device()->find(uint8_t(addr)) : nullptr;
  bool reachable = dev != nullptr;
  uint32_t cc = kCcNoError;
  size_t moved = 0;
  bool nak = false;
  std::vector<uint8_t> buf(total);
  if (!reachable) {
    ++transactions_;
    cc = kCcNotResponding;
  } else if (pid == 0 || pid == 1) {
    for (uint32_t k = 0; k < total; ++k) {
      uint8_t* p = ram_.phys(phys_of(k), 1);
      buf[k] = p ? *p : 0;
    }
    do {
      size_t n = pid == 0 ? total : std::min(maxp, total - moved);
      ++transactions_;
      UsbHandshake h = pid == 0 ? (total == 8 ? dev->setup(buf.data()) : UsbHandshake::kStall)
                                : dev->out(int(ep), buf.data() + moved, n);
      if (h == UsbHandshake::kStall) cc = kCcStall;
      else if (h == UsbHandshake::kNone) cc = kCcNotResponding;
      else if (h == UsbHandshake::kNak) nak = true;
      if (cc || nak) break;
      moved += n;
      toggle ^= 1;
    } while (moved < total);
  } else {
    std::vector<uint8_t> data;
    do {
      size_t want = std::min(maxp, total - moved);
      ++transactions_;
      UsbHandshake h = dev->in(int(ep), want, data);
      if (h == UsbHandshake::kStall) cc = kCcStall;
      else if (h == UsbHandshake::kNone) cc = kCcNotResponding;
      else if (h == UsbHandshake::kNak) nak = true;
      else if (data.size() > want) cc = kCcOverrun;
      if (cc || nak) break;
      for (size_t k = 0; k < data.size(); ++k) {
        uint8_t* p = ram_.phys(phys_of(uint32_t(moved + k)), 1);
        if (p) *p = data[k];
      }
      moved += data.size();
      toggle ^= 1;
      if (data.size() < want) {
        if (!(info & kTdRounding)) cc = kCcUnderrun;
        break;
      }
    } while (moved < total);
  }
  uint32_t new_cbp = moved >= total ? 0 : phys_of(uint32_t(moved));
  uint32_t new_info = (info & 0x00FFFFFFu & ~(3u << 24)) | (1u << 25) | toggle << 24;
  if (nak) {
    // Progress so far stays in the TD for the next frame.
    put_word(td, new_info | (info & 0xF0000000u));
    put_word(td + 4, new_cbp);
    return TdResult::kNak;
  }
  put_word(td, new_info | cc << 28);
  put_word(td + 4, new_cbp);
  ed_head = (ed_head & ~kEdCarry) | (toggle ? kEdCarry : 0);
  if (cc != kCcNoError) ed_head |= kEdHalted;
  return TdResult::kRetired;
}

Ohci::TdResult Ohci::run_iso_td(uint32_t ed_info, uint32_t td) {
  uint32_t info = word(td), page = word(td + 4) & ~0xFFFu, be = word(td + 12);
  uint16_t start = uint16_t(info & 0xFFFF);
  int16_t late = int16_t(uint16_t(frame_) - start);
  if (late < 0) return TdResult::kWait;
  uint32_t psw = word(td + 16) & 0xFFFF;
  uint32_t begin = page + (psw & 0xFFF);
  if (psw & 0x1000) begin = (be & ~0xFFFu) + (psw & 0xFFF);
  uint32_t length = be >= begin ? be - begin + 1 : 0;
  if (!be) length = 0;
  uint32_t addr = ed_info & 0x7F, ep = (ed_info >> 7) & 0xF;
  bool in = ((ed_info >> 11) & 3) == 2;
  UsbDevice* dev = connected() && (port_ & kPes) ? device()->find(uint8_t(addr)) : nullptr;
  uint32_t cc = kCcNoError, size = 0;
  if (late > 0) {
    cc = kCcOverrun;  // its frame has passed: not sent
  } else if (!dev) {
    cc = kCcNotResponding;
  } else if (in) {
    std::vector<uint8_t> data;
    ++transactions_;
    UsbHandshake h = dev->in(int(ep), length, data);
    if (h != UsbHandshake::kAck) {
      cc = kCcNotResponding;
    } else {
      size = uint32_t(std::min<size_t>(data.size(), length));
      uint8_t* p = size ? ram_.phys(begin, size) : nullptr;
      if (p) memcpy(p, data.data(), size);
      if (data.size() > length) cc = kCcOverrun;
      else if (size < length) cc = kCcUnderrun;
    }
  } else {
    std::vector<uint8_t> data(length);
    uint8_t* p = length ? ram_.phys(begin, length) : nullptr;
    if (p) memcpy(data.data(), p, length);
    ++transactions_;
    if (dev->out(int(ep), data.data(), length) != UsbHandshake::kAck) cc = kCcNotResponding;
  }
  put_word(td + 16, (word(td + 16) & 0xFFFF0000u) | cc << 12 | (in ? size & 0x3FF : 0));
  put_word(td, (info & 0x0FFFFFFFu) | kCcNoError << 28);
  return TdResult::kRetired;
}

uint32_t Ohci::word(uint32_t phys) {
  uint32_t v = 0;
  if (uint8_t* p = ram_.phys(phys, 4)) memcpy(&v, p, 4);
  return v;
}

void Ohci::put_word(uint32_t phys, uint32_t value) {
  if (uint8_t* p = ram_.phys(phys, 4)) memcpy(p, &value, 4);
}

}  // namespace sim
