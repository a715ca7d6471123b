#include "pci_serial.h"

#include <cctype>
#include <utility>

#include "board.h"
#include "soc.h"

namespace sim {

PciSerial::PciSerial(PciFunction& function) : function_(function), uart_(0, "pci serial", IrqLine()) {}
PciSerial::~PciSerial() = default;

void PciSerial::route_interrupt() {
  int line = uart_.interrupt_asserted() && function_.config().pin ? int(function_.read_config(0x3C) & 0xFF) : 0;
  if (line == asserted_line_) return;
  InterruptController& intc = Board::current().soc().intc;
  if (asserted_line_) intc.set_line(asserted_line_, false);
  if (line) intc.set_line(line, true);
  asserted_line_ = line;
}

uint8_t PciSerial::read(int bar, uint32_t offset) {
  if (bar != 0 || offset >= 8) return 0xFF;
  uint8_t v = uart_.get(offset);
  route_interrupt();
  return v;
}

void PciSerial::write(int bar, uint32_t offset, uint8_t value) {
  if (bar != 0 || offset >= 8) return;
  uart_.put(offset, value);
  std::string out = uart_.take_output();
  output_ += out;
  if (echo_ && !out.empty()) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uart_.feed(out);
  }
  route_interrupt();
}

void PciSerial::feed(std::string_view bytes) {
  uart_.feed(bytes);
  route_interrupt();
}

std::string PciSerial::take_output() {
  output_ += uart_.take_output();
  return std::exchange(output_, std::string());
}

std::unique_ptr<PciSpaceModel> make_pci_serial(PciFunction& function) { return std::make_unique<PciSerial>(function); }

}  // namespace sim
