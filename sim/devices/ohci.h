// An OHCI 1.0a host controller, the companion of one EHCI controller
// (0x10480400, IRQ 63 beside EHCI 0 and 0x10480600, IRQ 64 beside EHCI 1).
// Its one root port sees the device on the EHCI port while the EHCI port
// is routed to the companion (PORTSC owner set).
//
// While operational the controller runs frames: every millisecond of
// virtual time when idle, every two microseconds while it has work. Each
// advances the frame number (also in the HCCA), sets SF,
// serves the interrupt tree's list of the frame, then the control and bulk
// lists, and writes the done queue to the HCCA when WDH is clear. A TD runs
// all its packets in one frame unless the device NAKs; a NAKed TD stays
// for the next frame. The interrupt line is level: MIE and enabled status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "ehci.h"
#include "interrupt_controller.h"
#include "memory.h"
#include "register_device.h"
#include "usb_device.h"

namespace sim {

class Ohci : public RegisterDevice {
 public:
  static constexpr uint32_t kSize = 0x100;
  // Registers used by tests.
  static constexpr uint32_t kControl = 0x04, kCommandStatus = 0x08, kInterruptStatus = 0x0C,
                            kInterruptEnable = 0x10, kInterruptDisable = 0x14, kHcca = 0x18,
                            kControlHead = 0x20, kBulkHead = 0x28, kFmInterval = 0x34, kFmNumber = 0x3C,
                            kPeriodicStart = 0x40, kRhDescriptorA = 0x48, kRhDescriptorB = 0x4C,
                            kRhStatus = 0x50, kRhPortStatus = 0x54;

  // companion: the EHCI controller whose port this one serves.
  Ohci(uint32_t base, std::string name, IrqLine irq, Clock& clock, Ram& ram, Ehci& companion);
  ~Ohci() override;

  // Firmware keeps interrupt routing (HcControl bit 8) until the driver
  // asks for ownership; with refuse, it never lets go.
  void set_firmware_owned(bool owned, bool refuse = false);
  // Frame registers that read 0 after a controller reset (a faulty part).
  void set_broken_frame_registers(bool broken) { broken_frames_ = broken; }
  uint64_t transactions() const { return transactions_; }
  uint32_t frame() const { return frame_; }
  // A faulty controller: the next done queue it hands the driver is
  // corrupt. kLoop: its last TD links back to its first; kLength: the first
  // TD's current buffer pointer lies past its buffer end; kStray: the done
  // head points at memory that holds no TD.
  enum class DoneFault { kNone, kLoop, kLength, kStray };
  void set_done_fault(DoneFault fault) { done_fault_ = fault; }
  // Arbitrary damage to the next done queue: records of five bytes, a
  // selector (0: the head pointer; 1 to 4: word 0 to 3 of the head TD; 5 to
  // 8: of the TD after it) and a little-endian word XORed into it.
  void set_done_damage(std::vector<uint8_t> records) { done_damage_ = std::move(records); }

 private:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

  bool operational() const { return (control_ & 0xC0) == 0x80; }
  bool connected() const;
  UsbDevice* device() const { return companion_.device(); }
  uint32_t port_status() const;
  void companion_changed();
  void reset_controller();
  void write_control(uint32_t value);
  void write_port(uint32_t value);
  void port_change(uint32_t bits);
  void update_interrupt();
  void schedule_frame();
  // Restarts the frame timer after a write that may have made work.
  void kick();
  bool busy() const;
  void run_frame();
  // Walks a list of EDs from head; false when it reached memory that is
  // not RAM (the controller then stops with an unrecoverable error).
  bool run_list(uint32_t head, bool periodic);
  bool run_ed(uint32_t ed, bool periodic);
  enum class TdResult { kRetired, kNak, kWait };
  TdResult run_general_td(uint32_t ed_info, uint32_t& ed_head, uint32_t td);
  TdResult run_iso_td(uint32_t ed_info, uint32_t td);
  void retire(uint32_t td);
  // Applies the pending done-queue fault to the queue about to be written.
  uint32_t corrupt_done_queue(uint32_t head);
  bool unrecoverable();
  uint32_t word(uint32_t phys);
  void put_word(uint32_t phys, uint32_t value);
  uint64_t frame_cycles() const { return clock_.hz() / 1000; }

  IrqLine irq_;
  Clock& clock_;
  Ram& ram_;
  Ehci& companion_;

  uint32_t control_ = 0, command_ = 0, int_status_ = 0, int_enable_ = 0, hcca_ = 0;
  uint32_t control_head_ = 0, control_current_ = 0, bulk_head_ = 0, bulk_current_ = 0;
  uint32_t fm_interval_ = 0, periodic_start_ = 0, rh_b_ = 0, rh_status_ = 0;
  uint32_t frame_ = 0;
  uint32_t done_head_ = 0;  // TDs retired since the last write to the HCCA
  // Port: enable, suspend, reset and the change bits; connection is read
  // from the companion.
  uint32_t port_ = 0;
  bool connected_ = false;
  bool firmware_owned_ = false, firmware_refuses_ = false, broken_frames_ = false;
  uint64_t generation_ = 0;
  bool frame_scheduled_ = false;
  int reset_frames_ = 0;  // frames left of a port reset
  bool list_work_ = false;  // the list being run had a TD
  uint64_t transactions_ = 0;
  DoneFault done_fault_ = DoneFault::kNone;
  std::vector<uint8_t> done_damage_;
};

}  // namespace sim
