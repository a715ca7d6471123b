// The SoC's 10/100 Ethernet MAC with its DMA engine, its MDIO master and
// the clause-22 PHY behind it.
//
// Register window (32-bit words):
//   MAC block 0x0000: 0x00 receive control (bit 1 all multicast, bit 3
//     promiscuous, bit 10 two pad bytes before each received frame), 0x04
//     receive maximum, 0x08 transmit maximum, 0x10 MDIO clock, 0x14 MDIO
//     data, 0x18 interrupt mask, 0x1C interrupt status (bit 0 MDIO done,
//     write 1 to clear), 0x2C configuration (bit 0 enable, bit 1 disable and
//     bit 2 reset, both self-clearing, bit 3 external PHY), 0x30 transmit
//     control, 0x34 threshold, 0x38 counter control, 0x58 + 8n / 0x5C + 8n
//     perfect-match entry n (low: address bytes 2-5; high: bytes 0-1, bit 16
//     valid), 0x200-0x25C receive and 0x280-0x2D8 transmit statistics.
//   DMA block 0x2400: 0x00 enable, 0x04-0x0C flow control, 0x14 PHY path,
//     0x20 interrupt status (bit 1 receive channel, bit 2 MAC; read-only,
//     derived), 0x24 interrupt mask, 0x28 readback select, 0x2C readback
//     (bits 24-17 transmit index, bits 8-1 receive index).
//   Channels 0x2500 (receive) and 0x2580 (transmit): 0x00 enable, 0x04
//     interrupt status (bit 1 frame done; write 1 to clear), 0x08 mask, 0x0C
//     burst, 0x10 ring start (physical address of a descriptor in the
//     window).
//   Descriptor memory 0x2800-0x34F7: 8-byte descriptors, word 0 length
//     (bits 31-16) and status (15 owned, 14 end, 13 start, 12 wrap, 8 append
//     CRC, 4-0 receive errors), word 1 the buffer's physical address.
//
// Board choices:
//   - MAC 0 has an internal PHY at MDIO address 1, MAC 1 an external PHY at
//     address 3 (a board may leave it out: "no MDIO"). Both report the ID
//     0x0362 / 0x5E10 (registers 2 and 3).
//   - An MDIO command completes 640 CPU cycles after it is written (about
//     one 64-bit frame at a 25 MHz management clock of the model).
//   - Writing a channel's ring start keeps the channel's current index: the
//     driver reads the index back at open instead of assuming 0.
//   - A received frame longer than the receive maximum is cut to it and its
//     descriptor gets the length-error bit (bit 4).
//   - Transmission takes no time: owned descriptors are sent when the
//     transmit channel is enabled (or re-enabled), unless a test holds the
//     channel. A frame goes out without its FCS; the append-CRC bit only
//     decides whether the peer sees a valid frame, which the model assumes.
//   - Statistics words: receive 0 frames, 1 bytes, 2 broadcast, 3
//     multicast, 4 dropped for want of a descriptor, 5 filtered out, 6 CRC
//     errors, 7 length errors; transmit 0 frames, 1 bytes.
//   - Auto-negotiation completes at once when the link is up; the partner's
//     abilities come from the board (or a test).
//   - While the PHY reports no link, frames the MAC sends are lost on the
//     wire (their descriptors still complete) and frames from the link do
//     not arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "interrupt_controller.h"
#include "register_device.h"

namespace sim {

class Board;
class EmacPort;

class EmacPhy {
 public:
  static constexpr uint16_t kId1 = 0x0362, kId2 = 0x5E10;
  static constexpr uint16_t kControlReset = 0x3100;   // 100 Mbit/s, auto-negotiation on, full duplex
  static constexpr uint16_t kAdvertiseReset = 0x01E1;  // 10/100 half and full, 802.3
  static constexpr uint16_t kPartnerDefault = 0x45E1;  // acknowledge, pause, 10/100 half and full

  uint16_t read(int reg);
  void write(int reg, uint16_t value);
  void set_link(bool up);
  bool link() const { return link_; }
  void set_partner(uint16_t abilities) { partner_ = abilities; }
  void reset();

 private:
  bool negotiated() const { return link_ && (control_ & 0x1000); }

  uint16_t control_ = kControlReset;
  uint16_t advertise_ = kAdvertiseReset;
  uint16_t partner_ = kPartnerDefault;
  uint16_t other_[32] = {};
  bool link_ = true;
  bool link_dropped_ = false;  // latched low until the status is read
};

class Emac : public RegisterDevice {
 public:
  static constexpr uint32_t kSize = 0x34F8;
  static constexpr uint32_t kBase[2] = {0x10080000, 0x10090000};
  static constexpr int kIrq[2] = {16, 65};
  static constexpr int kPhyAddress[2] = {1, 3};
  static constexpr uint64_t kMdioCycles = 640;

  // MAC block.
  static constexpr uint32_t kRxControl = 0x00, kRxMax = 0x04, kTxMax = 0x08, kMdioClock = 0x10, kMdioData = 0x14,
                            kIntMask = 0x18, kIntStatus = 0x1C, kMacConfig = 0x2C, kTxControl = 0x30,
                            kTxThreshold = 0x34, kCounterControl = 0x38, kPerfectMatch = 0x58,
                            kRxStats = 0x200, kTxStats = 0x280;
  static constexpr int kRxStatWords = 24, kTxStatWords = 23;
  enum RxStat { kRxFrames, kRxBytes, kRxBroadcast, kRxMulticast, kRxNoDescriptor, kRxFiltered, kRxCrc, kRxLength };
  enum TxStat { kTxFrames, kTxBytes };
  // DMA block and channels.
  static constexpr uint32_t kDma = 0x2400, kDmaIntStatus = 0x20, kDmaIntMask = 0x24, kReadbackSelect = 0x28,
                            kReadback = 0x2C;
  static constexpr uint32_t kRxChannel = 0x2500, kTxChannel = 0x2580;
  static constexpr uint32_t kDescriptors = 0x2800;
  // Descriptor status bits.
  static constexpr uint32_t kOwned = 1u << 15, kEnd = 1u << 14, kStart = 1u << 13, kWrap = 1u << 12,
                            kAppendCrc = 1u << 8, kRxCrcError = 1u << 1, kRxLengthError = 1u << 4;

  using Sink = std::function<void(const std::vector<uint8_t>&)>;

  Emac(Board& board, int unit, IrqLine irq);
  ~Emac() override;
  // Cables the MAC (sim/net_link.h).
  void attach_port(std::unique_ptr<EmacPort> port);
  EmacPort* port() { return port_.get(); }
  // Whether a PHY answers after power-up.
  void set_phy_default(bool present) { phy_present_ = phy_default_ = present; }

  // The frames the MAC sends, in order (without FCS).
  void on_transmit(Sink sink) { sink_ = std::move(sink); }
  // Also watches every frame received from the link (before filtering).
  void on_receive(Sink sink) { rx_tap_ = std::move(sink); }

  enum class RxResult { kDelivered, kFiltered, kNoDescriptor, kStopped, kNoLink };
  // A frame from the link (without FCS).
  RxResult receive(const std::vector<uint8_t>& frame);

  // Test hooks.
  void reset();  // registers, rings and PHY as after power-up
  EmacPhy& phy() { return phy_; }
  void set_phy_present(bool present) { phy_present_ = present; }
  void mute_mdio(bool mute) { mdio_muted_ = mute; }
  // The next received frame gets these status bits as well; a length
  // override replaces the written length; clear_end drops the end bit.
  void inject_rx_status(uint32_t bits, int length_override, bool clear_end);
  void hold_transmit(bool hold);
  std::deque<std::vector<uint8_t>>& sent() { return sent_; }
  uint32_t rx_stat(RxStat s) const { return rx_stats_[s]; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  struct Channel {
    uint32_t config = 0, int_status = 0, int_mask = 0, burst = 0, ring = 0;
    uint32_t index = 0;
  };

  uint32_t& descriptor_word(const Channel& c, uint32_t index, int word);
  bool descriptor_in_window(const Channel& c, uint32_t index) const;
  uint8_t* ram(uint32_t phys, uint32_t len);
  void advance(Channel& c, uint32_t status);
  void transmit();
  void mdio_command(uint32_t command);
  bool accepts(const std::vector<uint8_t>& frame) const;
  void update_irq();

  Board& board_;
  int unit_;
  IrqLine irq_;
  EmacPhy phy_;
  // Frames cross the wire only while the PHY has link (a MAC without an
  // answering PHY is cabled straight).
  bool wire_up() const { return !phy_present_ || phy_.link(); }

  bool phy_present_ = true;
  bool phy_default_ = true;
  std::unique_ptr<EmacPort> port_;
  bool mdio_muted_ = false;
  bool tx_held_ = false;
  uint64_t mdio_generation_ = 0;

  uint32_t rx_control_ = 0, rx_max_ = 1536, tx_max_ = 1536, mdio_clock_ = 0, mdio_data_ = 0, int_mask_ = 0,
           int_status_ = 0, config_ = 0, tx_control_ = 0, tx_threshold_ = 0, counter_control_ = 0;
  uint32_t match_[16] = {};
  uint32_t rx_stats_[kRxStatWords] = {}, tx_stats_[kTxStatWords] = {};
  uint32_t dma_[12] = {};  // DMA block words 0x00-0x2C, by index
  Channel rx_, tx_;
  std::vector<uint32_t> memory_;  // descriptor memory from 0x2800

  uint32_t inject_bits_ = 0;
  int inject_length_ = -1;
  bool inject_clear_end_ = false;

  Sink sink_, rx_tap_;
  std::deque<std::vector<uint8_t>> sent_;
};

}  // namespace sim
