// A 16550-compatible UART with 16-byte FIFOs, registers 4 bytes apart and
// read and written as 32-bit words (the low byte carries the data).
//
// Transmission takes no time: a byte written to the transmitter leaves at
// once, to the host (echo stream and capture buffer) or, in loopback, into
// the receiver. Bytes from the host wait in an input queue and move into
// the receiver as it has room, so host input is never lost. The receive
// time-out indication is given as soon as the receiver holds fewer bytes
// than its trigger level, as if the line had already been quiet for four
// characters. In loopback, starting a break delivers a 0 character with
// the break indication to the receiver. The modem inputs are those of an attached terminal: carrier,
// data-set-ready and clear-to-send asserted, no ring.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "interrupt_controller.h"
#include "register_device.h"

namespace sim {

class Uart : public RegisterDevice {
 public:
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint32_t kClockHz = 81000000;
  static constexpr size_t kFifoSize = 16;

  // Register indexes (offset = index * 4).
  enum Reg : uint32_t { kRbrThr = 0, kIer = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

  static constexpr uint8_t kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrParity = 0x04,
                           kLsrFraming = 0x08, kLsrBreak = 0x10, kLsrThrEmpty = 0x20,
                           kLsrTxEmpty = 0x40, kLsrFifoError = 0x80;
  static constexpr uint8_t kIerRxData = 0x01, kIerThrEmpty = 0x02, kIerLineStatus = 0x04,
                           kIerModemStatus = 0x08;
  static constexpr uint8_t kIirNone = 0x01, kIirModemStatus = 0x00, kIirThrEmpty = 0x02,
                           kIirRxData = 0x04, kIirLineStatus = 0x06, kIirRxTimeout = 0x0C,
                           kIirFifosOn = 0xC0;
  static constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
  static constexpr uint8_t kLcrBreak = 0x40, kLcrDlab = 0x80;
  static constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08,
                           kMcrLoop = 0x10;
  static constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;

  Uart(uint32_t base, std::string name, IrqLine irq);

  // Bytes from the host for the receiver.
  void feed(std::string_view bytes);
  // Whether a byte arriving from the host now would go straight into the
  // receiver (nothing queued before it, room in the FIFO).
  bool receiver_has_room() const { return input_.empty() && !loopback() && rx_.size() < rx_capacity(); }
  // Whether software has the receiver on: its data interrupt enabled with
  // the FIFOs on, as the console driver leaves an open port. (Opening
  // clears the FIFOs, then enables the interrupt while they are still off;
  // the line settings that follow switch them on, which empties them
  // again, so only both together say that bytes will stay.)
  bool receiver_on() const { return (ier_ & kIerRxData) && fifos_on(); }
  // A break condition on the line from the host: a 0 character with the
  // break indication.
  void receive_break();
  // Transmitted bytes also go to this stream (null: none).
  void echo_to(FILE* stream) { echo_ = stream; }
  // Everything transmitted to the host since the last call.
  std::string take_output();

  uint16_t divisor() const { return static_cast<uint16_t>(dlm_ << 8 | dll_); }
  // The line's bit rate from the divisor (0 while the divisor is 0).
  uint32_t baud() const { return divisor() ? kClockHz / (16u * divisor()) : 0; }
  bool interrupt_asserted() const { return interrupt_; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  bool fifos_on() const { return fcr_ & kFcrEnable; }
  bool loopback() const { return mcr_ & kMcrLoop; }
  size_t rx_capacity() const { return fifos_on() ? kFifoSize : 1; }
  size_t rx_trigger() const;

  uint8_t read_rbr();
  void transmit(uint8_t byte);
  void receive(uint8_t byte);  // a byte arriving on the line
  void pump_input();
  void write_fcr(uint8_t value);
  void write_mcr(uint8_t value);
  uint8_t modem_inputs() const;
  void set_modem_inputs(uint8_t inputs);
  uint8_t lsr() const;
  uint8_t iir() const;
  void update_interrupt();

  IrqLine irq_;
  FILE* echo_ = nullptr;
  std::string output_;
  std::deque<uint8_t> input_;  // from the host, not yet in the receiver
  std::deque<uint8_t> rx_;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  uint8_t line_errors_ = 0;  // overrun, parity, framing, break: cleared by reading LSR
  uint8_t msr_ = 0;          // modem inputs (bits 7-4) and their changes (bits 3-0)
  bool thr_interrupt_ = false;
  bool interrupt_ = false;
};

}  // namespace sim
