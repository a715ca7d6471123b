#include "uart.h"

namespace sim {

namespace {

constexpr uint8_t kModemInputs = 0xF0;
constexpr uint8_t kModemChanges = 0x0F;
constexpr uint8_t kMsrDeltaCts = 0x01, kMsrDeltaDsr = 0x02, kMsrTrailingRi = 0x04, kMsrDeltaDcd = 0x08;
constexpr uint8_t kLineErrors = 0x1E;
// The inputs of the terminal on the far end of the line.
constexpr uint8_t kTerminalInputs = Uart::kMsrDcd | Uart::kMsrDsr | Uart::kMsrCts;

}  // namespace

Uart::Uart(uint32_t base, std::string name, IrqLine irq)
    : RegisterDevice(base, kSize, std::move(name)), irq_(irq), msr_(kTerminalInputs) {
  update_interrupt();
}

void Uart::feed(std::string_view bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  pump_input();
  update_interrupt();
}

void Uart::receive_break() {
  receive(0);
  line_errors_ |= kLsrBreak;
  update_interrupt();
}

std::string Uart::take_output() {
  std::string out;
  out.swap(output_);
  return out;
}

size_t Uart::rx_trigger() const {
  static constexpr size_t kTrigger[] = {1, 4, 8, 14};
  return kTrigger[fcr_ >> 6];
}

void Uart::pump_input() {
  while (!loopback() && !input_.empty() && rx_.size() < rx_capacity()) {
    rx_.push_back(input_.front());
    input_.pop_front();
  }
}

// Without FIFOs a new byte overwrites the unread one; with them it is the
// new byte that is lost. Either way the overrun is reported.
void Uart::receive(uint8_t byte) {
  if (rx_.size() < rx_capacity()) {
    rx_.push_back(byte);
    return;
  }
  line_errors_ |= kLsrOverrun;
  if (!fifos_on()) rx_.back() = byte;
}

void Uart::transmit(uint8_t byte) {
  if (loopback()) {
    receive(byte);
    return;
  }
  output_.push_back(static_cast<char>(byte));
  if (echo_) {
    std::fputc(byte, echo_);
    std::fflush(echo_);
  }
}

uint8_t Uart::read_rbr() {
  if (rx_.empty()) return 0;
  uint8_t byte = rx_.front();
  rx_.pop_front();
  pump_input();
  return byte;
}

void Uart::write_fcr(uint8_t value) {
  if ((value ^ fcr_) & kFcrEnable) rx_.clear();  // switching the FIFOs on or off empties them
  if (value & kFcrClearRx) rx_.clear();
  // The transmitter is always empty: clearing it has nothing to do.
  fcr_ = value & 0xC9;
  if (!(fcr_ & kFcrEnable)) fcr_ = 0;
  pump_input();
}

uint8_t Uart::modem_inputs() const {
  if (!loopback()) return kTerminalInputs;
  uint8_t in = 0;
  if (mcr_ & kMcrRts) in |= kMsrCts;
  if (mcr_ & kMcrDtr) in |= kMsrDsr;
  if (mcr_ & kMcrOut1) in |= kMsrRi;
  if (mcr_ & kMcrOut2) in |= kMsrDcd;
  return in;
}

void Uart::set_modem_inputs(uint8_t inputs) {
  uint8_t old = msr_ & kModemInputs;
  uint8_t changed = old ^ inputs;
  uint8_t deltas = 0;
  if (changed & kMsrCts) deltas |= kMsrDeltaCts;
  if (changed & kMsrDsr) deltas |= kMsrDeltaDsr;
  if ((old & kMsrRi) && !(inputs & kMsrRi)) deltas |= kMsrTrailingRi;
  if (changed & kMsrDcd) deltas |= kMsrDeltaDcd;
  msr_ = static_cast<uint8_t>(inputs | (msr_ & kModemChanges) | deltas);
}

void Uart::write_mcr(uint8_t value) {
  mcr_ = value & 0x1F;
  set_modem_inputs(modem_inputs());
  pump_input();  // leaving loopback reconnects the host's line
}

uint8_t Uart::lsr() const {
  uint8_t v = kLsrThrEmpty | kLsrTxEmpty | line_errors_;
  if (!rx_.empty()) v |= kLsrDataReady;
  return v;
}

uint8_t Uart::iir() const {
  uint8_t id = kIirNone;
  if ((ier_ & kIerLineStatus) && (line_errors_ & kLineErrors)) {
    id = kIirLineStatus;
  } else if ((ier_ & kIerRxData) && !rx_.empty()) {
    id = fifos_on() && rx_.size() < rx_trigger() ? kIirRxTimeout : kIirRxData;
  } else if ((ier_ & kIerThrEmpty) && thr_interrupt_) {
    id = kIirThrEmpty;
  } else if ((ier_ & kIerModemStatus) && (msr_ & kModemChanges)) {
    id = kIirModemStatus;
  }
  return fifos_on() ? (id | kIirFifosOn) : id;
}

void Uart::update_interrupt() {
  interrupt_ = !(iir() & kIirNone);
  irq_.set(interrupt_);
}

bool Uart::read_register(uint32_t offset, uint32_t& value) {
  if (offset >= kSize) return false;
  bool dlab = lcr_ & kLcrDlab;
  switch (offset / 4) {
    case kRbrThr: value = dlab ? dll_ : read_rbr(); break;
    case kIer: value = dlab ? dlm_ : ier_; break;
    case kIirFcr:
      value = iir();
      // Reading the identification of a transmitter interrupt acknowledges it.
      if ((value & 0x0F) == kIirThrEmpty) thr_interrupt_ = false;
      break;
    case kLcr: value = lcr_; break;
    case kMcr: value = mcr_; break;
    case kLsr:
      value = lsr();
      line_errors_ = 0;
      break;
    case kMsr:
      value = msr_;
      msr_ &= kModemInputs;
      break;
    case kScr: value = scr_; break;
  }
  update_interrupt();
  return true;
}

bool Uart::write_register(uint32_t offset, uint32_t value) {
  if (offset >= kSize) return false;
  auto byte = static_cast<uint8_t>(value);
  bool dlab = lcr_ & kLcrDlab;
  switch (offset / 4) {
    case kRbrThr:
      if (dlab) {
        dll_ = byte;
      } else {
        transmit(byte);
        thr_interrupt_ = true;  // the transmitter is empty again at once
      }
      break;
    case kIer:
      if (dlab) {
        dlm_ = byte;
      } else {
        // Enabling the transmitter interrupt while the transmitter is empty
        // raises it.
        if ((byte & kIerThrEmpty) && !(ier_ & kIerThrEmpty)) thr_interrupt_ = true;
        ier_ = byte & 0x0F;
      }
      break;
    case kIirFcr: write_fcr(byte); break;
    case kLcr:
      // In loopback a break sent by the transmitter arrives at the receiver
      // as a 0 character with the break indication.
      if (loopback() && (byte & kLcrBreak) && !(lcr_ & kLcrBreak)) {
        receive(0);
        line_errors_ |= kLsrBreak;
      }
      lcr_ = byte;
      break;
    case kMcr: write_mcr(byte); break;
    case kScr: scr_ = byte; break;
    default: return false;  // line and modem status are read-only
  }
  update_interrupt();
  return true;
}

}  // namespace sim
