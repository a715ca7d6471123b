// An EHCI 1.0 host controller with one root port, the way the SoC carries
// two of them (0x10480300, IRQ 62 and 0x10480500, IRQ 57). The capability
// block is 0x10 bytes, so the operational registers sit at +0x10 and the
// vendor words at operational +0x84 and +0x8C fall inside the 256-byte
// window; they only store what is written.
//
// The asynchronous schedule is walked every two microseconds while it is
// enabled: every QH on the ring whose overlay can advance has its qTDs run
// to the end of the chain (or to a halt or a short packet), with the token
// written back to the qTD and the overlay as EHCI describes. Transactions
// reach the device on the root port, or behind a hub there, by its
// address; full- and low-speed devices behind a high-speed hub only by
// split transactions to the right hub and port. A QH that reaches no
// device times out (transaction error). FRINDEX counts microframes of
// virtual time while the controller runs. The interrupt line is level:
// USBSTS & USBINTR. While the root port is suspended (software set its
// suspend bit, until it ends the resume signalling) no schedule runs
// transactions: descriptors wait, still active.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clock.h"
#include "interrupt_controller.h"
#include "memory.h"
#include "register_device.h"
#include "usb_device.h"

namespace sim {

class Ehci : public RegisterDevice {
 public:
  static constexpr uint32_t kCapLength = 0x10;
  static constexpr uint32_t kSize = 0x100;
  // Operational registers, offsets from the window's base.
  static constexpr uint32_t kUsbCmd = kCapLength + 0x00, kUsbSts = kCapLength + 0x04,
                            kUsbIntr = kCapLength + 0x08, kFrIndex = kCapLength + 0x0C,
                            kCtrlDsSegment = kCapLength + 0x10, kPeriodicListBase = kCapLength + 0x14,
                            kAsyncListAddr = kCapLength + 0x18, kCfgFlag = kCapLength + 0x40,
                            kPortSc = kCapLength + 0x44, kVendor84 = kCapLength + 0x84,
                            kVendor8C = kCapLength + 0x8C;

  Ehci(uint32_t base, std::string name, IrqLine irq, Clock& clock, Ram& ram);
  ~Ehci() override;

  // The device on the root port (the model owns it), or null.
  void plug(std::unique_ptr<UsbDevice> device);
  std::unique_ptr<UsbDevice> unplug();
  UsbDevice* device() const { return device_.get(); }
  // Drives the port's over-current input.
  void set_over_current(bool on);
  // Whether the port is routed to the companion controller, and a call
  // made whenever that routing or the device on the port changes.
  bool companion_owns() const { return port_ & (1u << 13); }
  void on_companion_change(std::function<void()> fn) { companion_change_ = std::move(fn); }
  // Whether the root port is suspended (resume signalling included), and
  // the device there asking to be woken: the port starts resume
  // signalling and reports a port change.
  bool port_suspended() const { return port_ & (1u << 7); }
  void remote_wakeup();
  // The next count answers to the async-advance doorbell clear the
  // doorbell but raise no status bit and so no interrupt (a lost one).
  void drop_doorbell_interrupts(int count) { iaa_to_drop_ = count; }
  int doorbell_interrupts_to_drop() const { return iaa_to_drop_; }
  // The next count transactions of QH descriptors go unanswered, as if
  // the device had not heard them (transaction errors); how many of an
  // earlier request are left.
  void inject_transaction_errors(int count) { xact_errors_to_inject_ = count; }
  int transaction_errors_to_inject() const { return xact_errors_to_inject_; }
  // Transactions run so far, and those that timed out.
  uint64_t transactions() const { return transactions_; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  bool running() const { return usbcmd_ & 1; }
  uint32_t portsc() const;
  void reset_controller();
  void write_command(uint32_t value);
  void write_portsc(uint32_t value);
  // The suspend and resume bits of a PORTSC write: an enabled port
  // suspends, a suspended one starts resume signalling, and ending the
  // signalling makes it run again.
  void write_suspend(uint32_t value);
  // Whether transactions reach the device on the port: enabled, not the
  // companion's, not suspended.
  bool port_live() const { return device_ && (port_ & 1u << 2) && !(port_ & (1u << 13 | 1u << 7)); }
  bool port_live_but_suspended() const { return device_ && (port_ & 1u << 2) && (port_ & 1u << 7) && !(port_ & 1u << 13); }
  void update_interrupt();
  void notify_companion() {
    if (companion_change_) companion_change_();
  }
  // The controller has advanced past every QH unlinked before the doorbell.
  void answer_doorbell();
  void schedule_walk();
  void walk_async();
  // The periodic schedule: every microframe that has passed since the last
  // run has its frame's list walked (at once when software reads FRINDEX,
  // else every millisecond): iTD transactions of that
  // microframe, siTDs in the microframe of their last split, interrupt QHs
  // in microframe 0.
  void schedule_frame();
  void walk_periodic();
  void run_periodic_uframe(uint64_t uframe);
  uint64_t uframe_now() const { return (clock_.cycles() - frindex_base_) / uframe_cycles(); }
  uint32_t frame_list_size() const { return 1024u >> ((usbcmd_ >> 2) & 3); }
  // One iTD transaction (microframe uframe) and one siTD, written back.
  void run_itd(uint32_t itd, uint32_t uframe);
  void run_sitd(uint32_t sitd);
  // The high-speed device on address, or the full- or low-speed one behind
  // the hub's port that a split names; null when none answers.
  UsbDevice* high_speed_device(uint8_t address);
  UsbDevice* split_device(uint8_t hub, int port, uint8_t address, UsbSpeed speed);
  // A schedule pointer outside memory: the controller halts.
  void host_system_error();
  // Runs the qTDs of the QH at phys; false when its memory is not RAM.
  bool run_qh(uint32_t qh);
  // The device a QH's endpoint characteristics and capabilities reach:
  // high-speed ones by address, full- and low-speed ones only through the
  // hub port their split fields name, and only at the speed the QH says.
  UsbDevice* target(uint32_t qh_char, uint32_t qh_caps);
  // One qTD at phys for the QH's endpoint; returns the written-back token.
  uint32_t run_qtd(uint32_t qh_char, uint32_t qh_caps, uint32_t qtd, uint32_t token, bool& short_packet);
  // Whether this transaction is one of the injected errors.
  bool injected_error();
  // After an unanswered transaction: whether the error counter allows
  // another try (it counts down), or the descriptor halts.
  static bool retry_transaction(uint32_t& cerr);
  bool dma_read(uint32_t phys, void* buf, size_t len);
  bool dma_write(uint32_t phys, const void* buf, size_t len);
  uint32_t dma_word(uint32_t phys);
  void dma_put_word(uint32_t phys, uint32_t value);
  uint64_t uframe_cycles() const { return clock_.hz() / 8000; }

  IrqLine irq_;
  Clock& clock_;
  Ram& ram_;
  std::unique_ptr<UsbDevice> device_;

  uint32_t usbcmd_ = 0, usbsts_ = 0, usbintr_ = 0, periodic_base_ = 0, async_addr_ = 0;
  uint32_t configflag_ = 0, ctrlds_ = 0, vendor84_ = 0, vendor8c_ = 0;
  // Port: the latched bits of PORTSC (connect, enable and their changes,
  // over-current, reset, power, owner).
  uint32_t port_ = 0;
  bool over_current_ = false;
  uint64_t frindex_base_ = 0;  // cycle at which FRINDEX was 0
  uint32_t frindex_halted_ = 0;
  uint64_t periodic_next_ = 0;  // the next microframe the periodic schedule runs
  uint64_t walk_generation_ = 0;
  bool walk_scheduled_ = false;
  bool frame_scheduled_ = false;
  uint64_t transactions_ = 0;
  int iaa_to_drop_ = 0;
  int xact_errors_to_inject_ = 0;
  std::function<void()> companion_change_;
};

}  // namespace sim
