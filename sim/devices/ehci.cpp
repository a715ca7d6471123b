#include "ehci.h"

#include "usb_hub.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// USBCMD
constexpr uint32_t kRun = 1u << 0, kHcReset = 1u << 1, kPse = 1u << 4, kAse = 1u << 5, kIaad = 1u << 6;
constexpr uint32_t kCmdReset = 0x00080000;  // eight microframes between interrupts
// USBSTS
constexpr uint32_t kUsbInt = 1u << 0, kUsbErrInt = 1u << 1, kPortChange = 1u << 2, kHostError = 1u << 4,
                   kAsyncAdvance = 1u << 5, kHalted = 1u << 12, kPss = 1u << 14, kAss = 1u << 15;
// PORTSC
constexpr uint32_t kConnect = 1u << 0, kConnectChange = 1u << 1, kEnable = 1u << 2, kEnableChange = 1u << 3,
                   kOverCurrent = 1u << 4, kOverCurrentChange = 1u << 5, kResume = 1u << 6,
                   kSuspend = 1u << 7, kPortReset = 1u << 8, kLineK = 1u << 10, kLineJ = 1u << 11,
                   kPower = 1u << 12, kOwner = 1u << 13;
constexpr uint32_t kPortChanges = kConnectChange | kEnableChange | kOverCurrentChange;
constexpr uint32_t kWakeBits = 7u << 20;  // wake on connect, disconnect, over-current
constexpr uint32_t kTestBits = 0xfu << 16;  // port test selector
// qTD token
constexpr uint32_t kActive = 1u << 7, kTokHalted = 1u << 6, kBabble = 1u << 4, kXactErr = 1u << 3,
                   kCurrentPage = 7u << 12, kIoc = 1u << 15;
constexpr uint32_t kTerminate = 1;
// iTD transaction words and siTD results
constexpr uint32_t kIsoActive = 1u << 31, kIsoBufferError = 1u << 30, kIsoBabble = 1u << 29,
                   kIsoXactErr = 1u << 28, kIsoIoc = 1u << 15;
constexpr uint32_t kSitdIoc = 1u << 31, kSitdActive = 1u << 7, kSitdBufferError = 1u << 5, kSitdBabble = 1u << 4,
                   kSitdXactErr = 1u << 3, kSitdSplitState = 1u << 1;
// Microframes of periodic work caught up at most; older ones are missed.
constexpr uint64_t kMaxCatchUp = 64;
constexpr int kMaxQhsPerWalk = 256, kMaxQtdsPerQh = 256;

}  // namespace

Ehci::Ehci(uint32_t base, std::string name, IrqLine irq, Clock& clock, Ram& ram)
    : RegisterDevice(base, kSize, std::move(name)), irq_(irq), clock_(clock), ram_(ram) {
  reset_controller();
}

Ehci::~Ehci() = default;

void Ehci::reset_controller() {
  usbcmd_ = kCmdReset;
  usbsts_ = kHalted;
  usbintr_ = periodic_base_ = async_addr_ = ctrlds_ = 0;
  configflag_ = 0;
  // Ports power up off, routed to the companion.
  port_ = kOwner;
  frindex_halted_ = 0;
  ++walk_generation_;
  walk_scheduled_ = false;
  frame_scheduled_ = false;
  update_interrupt();
  notify_companion();
}

uint32_t Ehci::portsc() const {
  uint32_t v = port_;
  bool attached = device_ && (port_ & kPower) && !(port_ & kOwner);
  if (attached) {
    v |= kConnect;
    if (!(port_ & kEnable)) v |= device_->speed() == UsbSpeed::kLow ? kLineK : kLineJ;
  }
  if (over_current_) v |= kOverCurrent;
  return v;
}

void Ehci::plug(std::unique_ptr<UsbDevice> device) {
  device_ = std::move(device);
  if ((port_ & kPower) && !(port_ & kOwner)) {
    port_ |= kConnectChange;
    port_ &= ~kEnable;
    usbsts_ |= kPortChange;
  }
  update_interrupt();
  notify_companion();
}

std::unique_ptr<UsbDevice> Ehci::unplug() {
  if (device_ && (port_ & kPower) && !(port_ & kOwner)) {
    port_ |= kConnectChange;
    usbsts_ |= kPortChange;
  }
  port_ &= ~(kEnable | kPortReset | kSuspend | kResume);
  std::unique_ptr<UsbDevice> gone = std::move(device_);
  update_interrupt();
  notify_companion();
  return gone;
}

void Ehci::set_over_current(bool on) {
  if (on == over_current_) return;
  over_current_ = on;
  port_ |= kOverCurrentChange;
  // The port turns itself off while over-current lasts.
  if (on) port_ &= ~(kEnable | kPower | kSuspend | kResume);
  usbsts_ |= kPortChange;
  update_interrupt();
}

void Ehci::update_interrupt() { irq_.set((usbsts_ & usbintr_ & 0x3F) != 0); }

bool Ehci::read_register(uint32_t offset, uint32_t& value) {
  switch (offset) {
    case 0x00: value = 0x01000000 | kCapLength; return true;  // HCIVERSION 1.00
    case 0x04: value = 1u | 1u << 4 | 1u << 8 | 1u << 12; return true;  // 1 port, PPC, N_PCC 1, N_CC 1
    case 0x08: value = 0x00000016; return true;  // async park, threshold 1 microframe, 1024 frames
    case 0x0C: value = 0; return true;
    case kUsbCmd: value = usbcmd_; return true;
    case kUsbSts: value = usbsts_; return true;
    case kUsbIntr: value = usbintr_; return true;
    case kFrIndex:
      walk_periodic();
      value = running() ? uint32_t((clock_.cycles() - frindex_base_) / uframe_cycles()) & 0x3FFF : frindex_halted_;
      return true;
    case kCtrlDsSegment: value = ctrlds_; return true;
    case kPeriodicListBase: value = periodic_base_; return true;
    case kAsyncListAddr: value = async_addr_; return true;
    case kCfgFlag: value = configflag_; return true;
    case kPortSc: value = portsc(); return true;
    case kVendor84: value = vendor84_; return true;
    case kVendor8C: value = vendor8c_; return true;
    default: return false;
  }
}

bool Ehci::write_register(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kUsbCmd: write_command(value); break;
    case kUsbSts: usbsts_ &= ~(value & 0x3F); break;
    case kUsbIntr: usbintr_ = value & 0x3F; break;
    case kFrIndex:
      if (!running()) frindex_halted_ = value & 0x3FFF;
      break;
    case kCtrlDsSegment: ctrlds_ = value; break;
    case kPeriodicListBase: periodic_base_ = value & ~0xFFFu; break;
    case kAsyncListAddr: async_addr_ = value & ~0x1Fu; break;
    case kCfgFlag: {
      configflag_ = value & 1;
      uint32_t owner = configflag_ ? 0 : kOwner;
      if ((port_ & kOwner) != owner) {
        port_ = (port_ & ~(kOwner | kEnable)) | owner;
        if (device_ && (port_ & kPower)) {
          port_ |= kConnectChange;
          usbsts_ |= kPortChange;
        }
      }
      break;
    }
    case kPortSc: write_portsc(value); break;
    case kVendor84: vendor84_ = value; break;
    case kVendor8C: vendor8c_ = value; break;
    default: return false;
  }
  update_interrupt();
  if (offset == kCfgFlag || offset == kPortSc) notify_companion();
  return true;
}

void Ehci::write_command(uint32_t value) {
  if (value & kHcReset) {
    reset_controller();
    return;
  }
  bool was_running = running();
  bool was_periodic = running() && (usbcmd_ & kPse);
  // Software only rings the doorbell; writing 0 there does not cancel one
  // that the controller has not answered yet.
  usbcmd_ = value | (usbcmd_ & kIaad);
  if (running() && !was_running) {
    frindex_base_ = clock_.cycles() - uint64_t(frindex_halted_) * uframe_cycles();
    usbsts_ &= ~kHalted;
  } else if (!running() && was_running) {
    frindex_halted_ = uint32_t((clock_.cycles() - frindex_base_) / uframe_cycles()) & 0x3FFF;
    usbsts_ |= kHalted;
    ++walk_generation_;
    walk_scheduled_ = false;
    frame_scheduled_ = false;
  }
  if (running() && (usbcmd_ & kPse) && !was_periodic) periodic_next_ = uframe_now();
  // The schedules' status follows their enables at once.
  usbsts_ = (usbsts_ & ~(kAss | kPss)) | (running() && (usbcmd_ & kAse) ? kAss : 0) |
            (running() && (usbcmd_ & kPse) ? kPss : 0);
  if ((usbcmd_ & kIaad) && !(usbsts_ & kAss)) answer_doorbell();
  schedule_walk();
  schedule_frame();
}

void Ehci::answer_doorbell() {
  usbcmd_ &= ~kIaad;
  if (iaa_to_drop_ > 0) {
    --iaa_to_drop_;
    return;
  }
  usbsts_ |= kAsyncAdvance;
}

void Ehci::schedule_frame() {
  if (frame_scheduled_ || !running() || !(usbcmd_ & kPse)) return;
  frame_scheduled_ = true;
  uint64_t generation = walk_generation_;
  clock_.at(clock_.cycles() + clock_.hz() / 1000, [this, generation] {
    if (generation != walk_generation_) return;
    frame_scheduled_ = false;
    walk_periodic();
    update_interrupt();
    schedule_frame();
  });
}

void Ehci::walk_periodic() {
  if (!running() || !(usbcmd_ & kPse)) return;
  uint64_t now = uframe_now();
  if (now + 1 < periodic_next_) return;
  if (now + 1 - periodic_next_ > kMaxCatchUp) periodic_next_ = now + 1 - kMaxCatchUp;
  for (uint64_t u = periodic_next_; u <= now && running(); ++u) run_periodic_uframe(u);
  periodic_next_ = now + 1;
  update_interrupt();
}

void Ehci::run_periodic_uframe(uint64_t uframe) {
  if (port_ & kSuspend) return;  // nothing reaches a suspended port
  uint32_t frame = uint32_t(uframe >> 3) & (frame_list_size() - 1), uf = uint32_t(uframe & 7);
  uint32_t link = dma_word(periodic_base_ + 4 * frame);
  for (int i = 0; i < kMaxQhsPerWalk && !(link & kTerminate); ++i) {
    uint32_t element = link & ~0x1Fu;
    if (!ram_.phys(element, 0x30)) return host_system_error();
    switch ((link >> 1) & 3) {
      case 0: run_itd(element, uf); break;
      case 1:
        if (uf == 0 && !run_qh(element)) return;
        break;
      case 2: {
        // The whole packet moves in the microframe of its last split.
        uint32_t masks = dma_word(element + 8);
        uint32_t both = (masks | masks >> 8) & 0xFF;
        if (both && uf == uint32_t(31 - __builtin_clz(both))) run_sitd(element);
        break;
      }
      default: break;
    }
    link = dma_word(element);
  }
}

UsbDevice* Ehci::high_speed_device(uint8_t address) {
  if (!port_live()) return nullptr;
  UsbDevice* dev = device_->find(address);
  return dev && dev->speed() == UsbSpeed::kHigh ? dev : nullptr;
}

UsbDevice* Ehci::split_device(uint8_t hub_address, int port, uint8_t address, UsbSpeed speed) {
  if (!port_live()) return nullptr;
  auto* hub = dynamic_cast<UsbHub*>(device_->find(hub_address));
  if (!hub || hub->speed() != UsbSpeed::kHigh) return nullptr;
  UsbDevice* dev = hub->find_on_port(port, address);
  return dev && dev->speed() == speed ? dev : nullptr;
}

void Ehci::run_itd(uint32_t itd, uint32_t uf) {
  uint32_t t = dma_word(itd + 4 + 4 * uf);
  if (!(t & kIsoActive)) return;
  uint32_t b0 = dma_word(itd + 0x24), b1 = dma_word(itd + 0x28), b2 = dma_word(itd + 0x2C);
  int ep = int((b0 >> 8) & 0xF);
  bool in = b1 & 0x800;
  size_t maxp = std::max<size_t>(b1 & 0x7FF, 1);
  uint32_t mult = std::max<uint32_t>(b2 & 3, 1);
  uint32_t len = (t >> 16) & 0xFFF, pg = (t >> 12) & 7, offset = t & 0xFFF;
  // Byte k of the transaction: in page pg, or the ones after it.
  auto phys_of = [&](uint32_t k) -> uint32_t {
    uint32_t linear = offset + k, page = pg + (linear >> 12);
    return page > 6 ? 0 : (dma_word(itd + 0x24 + 4 * page) & ~0xFFFu) + (linear & 0xFFF);
  };
  UsbDevice* dev = high_speed_device(uint8_t(b0 & 0x7F));
  uint32_t status = 0, moved = 0;
  if (!dev) {
    ++transactions_;
    status = kIsoXactErr;
  } else if (in) {
    std::vector<uint8_t> data;
    for (uint32_t k = 0; k < mult && moved < len; ++k) {
      size_t want = std::min<size_t>(maxp, len - moved);
      ++transactions_;
      if (dev->in(ep, want, data) != UsbHandshake::kAck) {
        status = kIsoXactErr;
        break;
      }
      if (data.size() > want) {
        status = kIsoBabble;
        break;
      }
      for (size_t i = 0; i < data.size() && !status; ++i) {
        uint32_t at = phys_of(moved + uint32_t(i));
        if (!at || !dma_write(at, &data[i], 1)) status = kIsoBufferError;
      }
      moved += uint32_t(data.size());
      if (status || data.size() < maxp) break;
    }
  } else {
    std::vector<uint8_t> data(len);
    for (uint32_t i = 0; i < len && !status; ++i) {
      uint32_t at = phys_of(i);
      if (!at || !dma_read(at, &data[i], 1)) status = kIsoBufferError;
    }
    for (uint32_t k = 0; k < mult && !status; ++k) {
      size_t n = std::min<size_t>(maxp, len - moved);
      ++transactions_;
      if (dev->out(ep, data.data() + moved, n) != UsbHandshake::kAck) status = kIsoXactErr;
      moved += uint32_t(n);
      if (moved >= len) break;
    }
    moved = len;  // an OUT transaction keeps its length
  }
  t = (t & ~(kIsoActive | kIsoBufferError | kIsoBabble | kIsoXactErr | 0xFFFu << 16)) | moved << 16 | status;
  dma_put_word(itd + 4 + 4 * uf, t);
  if (t & kIsoIoc) usbsts_ |= kUsbInt;
  if (status) usbsts_ |= kUsbErrInt;
}

void Ehci::run_sitd(uint32_t sitd) {
  uint32_t endpoint = dma_word(sitd + 4), results = dma_word(sitd + 0xC);
  if (!(results & kSitdActive)) return;
  uint32_t b0 = dma_word(sitd + 0x10), b1 = dma_word(sitd + 0x14);
  bool in = endpoint >> 31;
  int ep = int((endpoint >> 8) & 0xF);
  uint32_t total = (results >> 16) & 0x3FF;
  auto phys_of = [&](uint32_t k) -> uint32_t {
    uint32_t linear = (b0 & 0xFFF) + k;
    return linear < 0x1000 ? (b0 & ~0xFFFu) + linear : (b1 & ~0xFFFu) + (linear & 0xFFF);
  };
  UsbDevice* dev = split_device(uint8_t((endpoint >> 16) & 0x7F), int((endpoint >> 24) & 0x7F),
                                uint8_t(endpoint & 0x7F), UsbSpeed::kFull);
  uint32_t status = 0, moved = 0;
  ++transactions_;
  if (!dev) {
    status = kSitdXactErr;
  } else if (in) {
    std::vector<uint8_t> data;
    if (dev->in(ep, total, data) != UsbHandshake::kAck) {
      status = kSitdXactErr;
    } else if (data.size() > total) {
      status = kSitdBabble;
    } else {
      for (size_t i = 0; i < data.size() && !status; ++i)
        if (!dma_write(phys_of(uint32_t(i)), &data[i], 1)) status = kSitdBufferError;
      moved = uint32_t(data.size());
    }
  } else {
    std::vector<uint8_t> data(total);
    for (uint32_t i = 0; i < total && !status; ++i)
      if (!dma_read(phys_of(i), &data[i], 1)) status = kSitdBufferError;
    if (!status && dev->out(ep, data.data(), total) != UsbHandshake::kAck) status = kSitdXactErr;
    if (!status) moved = total;
  }
  results = (results & ~(kSitdActive | kSitdSplitState | 0x7Cu | 0x3FFu << 16)) | (total - moved) << 16 | status;
  dma_put_word(sitd + 0xC, results);
  if (results & kSitdIoc) usbsts_ |= kUsbInt;
  if (status) usbsts_ |= kUsbErrInt;
}

void Ehci::host_system_error() {
  usbsts_ |= kHostError | kHalted;
  usbcmd_ &= ~kRun;
}

void Ehci::write_portsc(uint32_t value) {
  uint32_t before = port_;
  port_ &= ~(value & kPortChanges);
  if (!(value & kEnable)) port_ &= ~(kEnable | kSuspend | kResume);
  port_ = (port_ & ~(kWakeBits | kTestBits)) | (value & (kWakeBits | kTestBits));
  write_suspend(value);
  if ((value & kPower) && !(port_ & kPower) && !over_current_) {
    port_ |= kPower;
    if (device_ && !(port_ & kOwner)) port_ |= kConnectChange;
  } else if (!(value & kPower) && (port_ & kPower)) {
    port_ &= ~(kPower | kEnable);
    if (device_ && !(port_ & kOwner)) port_ |= kConnectChange;
  }
  if ((value & kOwner) != (port_ & kOwner)) {
    port_ = (port_ & ~(kOwner | kEnable)) | (value & kOwner);
    if (device_ && (port_ & kPower)) port_ |= kConnectChange;
  }
  if ((value & kPortReset) && !(port_ & kPortReset)) {
    port_ = (port_ | kPortReset) & ~(kEnable | kSuspend | kResume);
  } else if (!(value & kPortReset) && (port_ & kPortReset)) {
    // The reset ends: only a high-speed device is enabled; others stay
    // disabled for software to hand to the companion.
    port_ &= ~kPortReset;
    if (portsc() & kConnect) {
      device_->bus_reset();
      if (device_->speed() == UsbSpeed::kHigh) port_ |= kEnable;
    }
  }
  // Only an enabled port stays suspended.
  if (!(port_ & kEnable)) port_ &= ~(kSuspend | kResume);
  if ((port_ & ~before) & kPortChanges) usbsts_ |= kPortChange;
}

void Ehci::write_suspend(uint32_t value) {
  if (!(port_ & kEnable)) return;
  if (!(port_ & kSuspend)) {
    // Suspend takes an enabled port; resume means nothing until then.
    if (value & kSuspend) port_ |= kSuspend;
    return;
  }
  if (value & kResume) {
    port_ |= kResume;  // resume signalling (K) for as long as software wants
  } else if (port_ & kResume) {
    // Software ended the signalling: the port runs again at once.
    port_ &= ~(kSuspend | kResume);
  }
}

void Ehci::remote_wakeup() {
  if (!port_live_but_suspended() || (port_ & kResume)) return;
  // The device drives resume; software times it and ends it.
  port_ |= kResume;
  usbsts_ |= kPortChange;
  update_interrupt();
}

void Ehci::schedule_walk() {
  if (walk_scheduled_ || !running() || !(usbcmd_ & (kAse | kIaad))) return;
  walk_scheduled_ = true;
  uint64_t generation = walk_generation_;
  // The asynchronous schedule is walked continuously while it runs; every
  // two microseconds of virtual time is often enough.
  clock_.at(clock_.cycles() + clock_.hz() / 500000, [this, generation] {
    if (generation != walk_generation_) return;
    walk_scheduled_ = false;
    walk_async();
    update_interrupt();
    schedule_walk();
  });
}

void Ehci::walk_async() {
  if (!running()) return;
  // A suspended port carries no traffic: the schedule's descriptors stay
  // active until it runs again.
  if ((usbcmd_ & kAse) && !(port_ & kSuspend)) {
    uint32_t head = async_addr_, qh = head;
    for (int i = 0; i < kMaxQhsPerWalk; ++i) {
      if (!run_qh(qh)) return;
      uint32_t link = dma_word(qh);
      // Only QHs are followed on the asynchronous ring.
      if ((link & kTerminate) || ((link >> 1) & 3) != 1) break;
      qh = link & ~0x1Fu;
      if (qh == head) break;
    }
  }
  // Every QH unlinked before the doorbell has been let go by now.
  if (usbcmd_ & kIaad) answer_doorbell();
}

bool Ehci::run_qh(uint32_t qh) {
  if (!ram_.phys(qh, 0x30)) {
    host_system_error();
    return false;
  }
  uint32_t characteristics = dma_word(qh + 4);
  for (int i = 0; i < kMaxQtdsPerQh; ++i) {
    uint32_t overlay = dma_word(qh + 0x18);
    if (overlay & kTokHalted) return true;
    uint32_t qtd;
    if (overlay & kActive) {
      qtd = dma_word(qh + 0x0C) & ~0x1Fu;
    } else {
      uint32_t next = dma_word(qh + 0x10);
      if (next & kTerminate) return true;
      qtd = next & ~0x1Fu;
    }
    uint32_t words[8];
    if (!dma_read(qtd, words, sizeof words)) {
      host_system_error();
      return false;
    }
    if (!(words[2] & kActive)) return true;
    // Load the overlay from the qTD, then run it.
    dma_put_word(qh + 0x0C, qtd);
    for (int w = 0; w < 8; ++w) dma_put_word(qh + 0x10 + 4 * uint32_t(w), words[w]);
    bool short_packet = false;
    uint32_t token = run_qtd(characteristics, dma_word(qh + 8), qtd, words[2], short_packet);
    dma_put_word(qtd + 8, token);
    dma_put_word(qh + 0x18, token);
    uint32_t alt = words[1];
    dma_put_word(qh + 0x10, short_packet && !(alt & kTerminate) ? alt : words[0]);
    if (token & (kActive | kTokHalted)) {
      // Busy or halted endpoint: the descriptor keeps its progress, the
      // current page (C_Page) and the offset in it (the low bits of buffer
      // pointer 0), whose page address stays; a halted one that software
      // sets active again goes on from there.
      uint32_t done = ((words[2] >> 16) & 0x7FFF) - ((token >> 16) & 0x7FFF);
      uint32_t linear = (words[3] & 0xFFF) + done;
      uint32_t page = ((words[2] >> 12) & 7) + (linear >> 12);
      token = (token & ~kCurrentPage) | std::min<uint32_t>(page, 4) << 12;
      uint32_t page0 = (words[3] & ~0xFFFu) | (linear & 0xFFF);
      dma_put_word(qtd + 8, token);
      dma_put_word(qh + 0x18, token);
      dma_put_word(qtd + 0x0C, page0);
      dma_put_word(qh + 0x1C, page0);
    }
    if (token & kActive) {
      dma_put_word(qh + 0x10, words[0]);
      return true;
    }
    if ((token & kIoc) || short_packet) usbsts_ |= kUsbInt;
    if (token & kTokHalted) {
      usbsts_ |= kUsbErrInt;
      return true;
    }
  }
  return true;
}

UsbDevice* Ehci::target(uint32_t characteristics, uint32_t caps) {
  uint8_t addr = uint8_t(characteristics & 0x7F);
  uint32_t eps = (characteristics >> 12) & 3;
  if (eps == 2) return high_speed_device(addr);
  return split_device(uint8_t((caps >> 16) & 0x7F), int((caps >> 23) & 0x7F), addr,
                      eps == 1 ? UsbSpeed::kLow : UsbSpeed::kFull);
}

uint32_t Ehci::run_qtd(uint32_t characteristics, uint32_t caps, uint32_t qtd, uint32_t token, bool& short_packet) {
  uint32_t ep = (characteristics >> 8) & 0xF;
  size_t maxp = std::max<size_t>((characteristics >> 16) & 0x7FF, 1);
  uint32_t pid = (token >> 8) & 3, total = (token >> 16) & 0x7FFF;
  uint32_t pages[5];
  for (int i = 0; i < 5; ++i) pages[i] = dma_word(qtd + 0x0C + 4 * uint32_t(i));
  // Byte k of what is left: from the current offset in the current page.
  uint32_t first = pages[0] & 0xFFF, current = (token & kCurrentPage) >> 12;
  auto phys_of = [&](uint32_t k) {
    uint32_t linear = first + k;
    return (pages[std::min<uint32_t>(current + (linear >> 12), 4)] & ~0xFFFu) + (linear & 0xFFF);
  };
  // Moves n bytes between bytes k on of the buffer and data, a run within
  // one page at a time.
  auto move = [&](uint32_t k, uint8_t* data, size_t n, bool to_memory) {
    while (n) {
      uint32_t at = phys_of(k);
      size_t run = std::min<size_t>(n, 0x1000 - (at & 0xFFF));
      if (to_memory) dma_write(at, data, run);
      else dma_read(at, data, run);
      k += uint32_t(run);
      data += run;
      n -= run;
    }
  };
  size_t moved = 0;
  // The error counter: each unanswered transaction counts down, and is
  // tried again until the count runs out.
  uint32_t cerr = (token >> 10) & 3;
  UsbDevice* dev = target(characteristics, caps);
  bool reachable = dev != nullptr;
  uint32_t status = 0;
  bool nak = false;
  if (!reachable) {
    ++transactions_;
    status = kTokHalted | kXactErr;
  } else if (pid == 0 || pid == 2) {
    // Each packet goes to the device straight from memory when it lies in
    // one page; one that crosses a page, or is not in memory, is gathered
    // first (bytes outside memory read as zeroes).
    uint8_t gathered[0x800];
    auto packet = [&](uint32_t k, size_t n) -> const uint8_t* {
      uint32_t at = phys_of(k);
      if (n && (at & 0xFFF) + n <= 0x1000)
        if (const uint8_t* p = ram_.phys(at, n)) return p;
      memset(gathered, 0, n);
      move(k, gathered, n, false);
      return gathered;
    };
    for (;;) {
      size_t n = pid == 2 ? total : std::min(maxp, total - moved);
      ++transactions_;
      UsbHandshake h = UsbHandshake::kNone;
      if (!injected_error())
        h = pid == 2 ? (total == 8 ? dev->setup(packet(0, 8)) : UsbHandshake::kStall)
                     : dev->out(int(ep), packet(uint32_t(moved), n), n);
      if (h == UsbHandshake::kNone && retry_transaction(cerr)) continue;
      if (h == UsbHandshake::kStall) status = kTokHalted;
      else if (h == UsbHandshake::kNone) status = kTokHalted | kXactErr;
      else if (h == UsbHandshake::kNak) nak = true;
      if (status || nak) break;
      moved += n;
      if (moved >= total) break;
    }
  } else {
    std::vector<uint8_t> data;
    for (;;) {
      size_t want = std::min(maxp, total - moved);
      ++transactions_;
      UsbHandshake h = injected_error() ? UsbHandshake::kNone : dev->in(int(ep), total ? want : 0, data);
      if (h == UsbHandshake::kNone && retry_transaction(cerr)) continue;
      if (h == UsbHandshake::kStall) status = kTokHalted;
      else if (h == UsbHandshake::kNone) status = kTokHalted | kXactErr;
      else if (h == UsbHandshake::kNak) nak = true;
      else if (data.size() > want) status = kTokHalted | kBabble;
      if (status || nak) break;
      move(uint32_t(moved), data.data(), data.size(), true);
      moved += data.size();
      if (data.size() < want) {
        short_packet = true;
        break;
      }
      if (moved >= total) break;
    }
  }
  uint32_t remaining = total - uint32_t(moved);
  if (status & kXactErr) cerr = 0;
  // A NAKed transaction leaves the descriptor active for the next walk.
  uint32_t active = nak ? kActive : 0;
  return (token & (1u << 31 | kIoc | kCurrentPage | 0x300)) | remaining << 16 | cerr << 10 | status | active;
}

bool Ehci::injected_error() {
  if (xact_errors_to_inject_ <= 0) return false;
  --xact_errors_to_inject_;
  return true;
}

bool Ehci::retry_transaction(uint32_t& cerr) {
  if (cerr <= 1) return false;
  --cerr;
  return true;
}

bool Ehci::dma_read(uint32_t phys, void* buf, size_t len) {
  uint8_t* p = ram_.phys(phys, len);
  if (!p) return false;
  memcpy(buf, p, len);
  return true;
}

bool Ehci::dma_write(uint32_t phys, const void* buf, size_t len) {
  uint8_t* p = ram_.phys(phys, len);
  if (!p) return false;
  memcpy(p, buf, len);
  return true;
}

uint32_t Ehci::dma_word(uint32_t phys) {
  uint32_t v = 0;
  dma_read(phys, &v, 4);
  return v;
}

void Ehci::dma_put_word(uint32_t phys, uint32_t value) { dma_write(phys, &value, 4); }

}  // namespace sim
