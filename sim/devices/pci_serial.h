// A serial card on the PCI bus: the board's 16550-compatible UART logic
// (uart.h) behind BAR 0, an I/O or memory BAR, with its eight registers
// one byte apart. Its INTx reaches the interrupt controller on the line
// that the function's interrupt-line register names (the slot's routing as
// the platform code found and wrote it). Transmitted bytes are kept for the
// tests, which also feed the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pci_function.h"
#include "uart.h"

namespace sim {

class PciSerial : public PciSpaceModel {
 public:
  explicit PciSerial(PciFunction& function);
  ~PciSerial() override;

  uint8_t read(int bar, uint32_t offset) override;
  void write(int bar, uint32_t offset, uint8_t value) override;

  void feed(std::string_view bytes);
  std::string take_output();
  // The far end answers every byte with the same byte in upper case.
  void set_echo(bool on) { echo_ = on; }

 private:
  // The UART with its registers reached by index instead of at 4-byte steps.
  class ByteUart : public Uart {
   public:
    using Uart::Uart;
    uint8_t get(uint32_t reg) {
      uint32_t v = 0xFF;
      read_register(reg * 4, v);
      return static_cast<uint8_t>(v);
    }
    void put(uint32_t reg, uint8_t value) { write_register(reg * 4, value); }
  };
  // Drives the interrupt line after the UART's state may have changed.
  void route_interrupt();

  PciFunction& function_;
  ByteUart uart_;
  int asserted_line_ = 0;  // the line held asserted, 0 for none
  std::string output_;
  bool echo_ = false;
};

}  // namespace sim
