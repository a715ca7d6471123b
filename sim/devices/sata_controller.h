// The SoC's two-port SATA controller behind its bridge, and the drives on
// its ports.
//
// The controller decodes its 64 KB register window only while the BAR word
// of its configuration space (0x24, written through the bridge) holds the
// window's base. Port p's block is at window + p * 0x100:
//   0x00-0x1C taskfile slots: data (16-bit), error/feature, sector count,
//             LBA low/mid/high (16-bit: the current byte in bits 0-7, the
//             previous one in bits 8-15; an 8-bit write pushes the current
//             byte down), device, status/command
//   0x20      alternate status / device control (nIEN bit 1, SRST bit 2)
//   0x30      bus-master DMA: command byte (+0; START bit 0, to-memory bit
//             3), status byte (+2; active bit 0, error and interrupt bits 1
//             and 2 cleared by writing one), PRD table address (+4)
//   0x40-0x48 SStatus, SError (write one to clear), SControl (DET 1 -> 0
//             sends COMRESET; SPD limits the speed)
//   0x50      SNotification: bit 15 set when a port multiplier notifies
//             (write one to clear; interrupts as PHY changes do)
//   0x80/0x84 interface controls; bits 18-20 of 0x84 are a power command
//             (2: off, 4: on) that drops and restores the link
//   0x88      interrupt mask: bit 16 lets PHY changes interrupt
//   0x8C      (port 0 only) the PHYs' MDIO window: (data << 16) | 0x2000 |
//             reg writes, 0x4000 | reg reads; bit 15 reads 1 when idle; PHY
//             register 7 selects the port (1 << p) and reads the PLL-locked
//             bit 15; register 8 bit 4 programs 1.5 Gb/s
//   0x90      port-multiplier port the taskfile talks to (bits 0-3; 15
//             is the multiplier's control port); ignored without one
//   0x4C      SActive: the tags of queued commands the drive has not
//             finished (read only)
//   0xB0/0xB8 queue control and status (bit 1 of status: paused)
// One level interrupt for the whole controller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "interrupt_controller.h"
#include "sata_config.h"
#include "sata_pmp.h"

namespace sim {

class Board;

// Puts an IDENTIFY string into words [word, word + words).
void put_identify_string(uint16_t* id, int word, int words, const std::string& s);

class SataDrive {
 public:
  // IDENTIFY data and log pages; the medium's sectors are sector_bytes().
  static constexpr uint32_t kSector = 512;
  uint32_t sector_bytes() const { return config_.logical_sector; }

  // False with error set when the image cannot be opened.
  bool open(const SataDriveConfig& config, std::string& error);
  ~SataDrive();
  const SataDriveConfig& config() const { return config_; }
  SataDriveConfig& config() { return config_; }
  uint64_t capacity() const { return max_lba_ + 1; }

  // Sector io through the volatile write cache.
  void read_sector(uint64_t lba, uint8_t* buf);
  void write_sector(uint64_t lba, const uint8_t* buf, bool fua);
  // Runs of sectors, through the write cache as one sector is.
  void read_sectors(uint64_t lba, uint32_t count, uint8_t* buf);
  void write_sectors(uint64_t lba, uint32_t count, const uint8_t* buf, bool fua);
  void flush();
  // Trims the ranges of `blocks` DATA SET MANAGEMENT blocks: 8 bytes each,
  // LBA in bits 0-47, count in 48-63; trimmed sectors read as zeros.
  void trim(const uint8_t* ranges, uint32_t blocks);
  void drop_cache();
  size_t cached() const { return cached_; }  // sectors waiting in the cache
  // The medium itself, bypassing the cache (for checks).
  void read_medium(uint64_t lba, uint8_t* buf);

  void identify(uint8_t* out) const;
  // A packet drive: IDENTIFY PACKET DEVICE data, and one command packet
  // run against the medium. True with the data to return (already cut to
  // the allocation length), or false with the sense below set.
  bool atapi() const { return config_.atapi; }
  void identify_packet(uint8_t* out) const;
  bool packet(const uint8_t* cdb, std::vector<uint8_t>& out);
  uint8_t sense_key = 0, sense_asc = 0, sense_ascq = 0;
  bool unit_attention = false;
  uint32_t packets = 0;
  uint8_t last_cdb0 = 0;
  // IDENTIFY data answered instead of the drive's own (empty: its own).
  std::vector<uint8_t> identify_override;
  uint64_t native_max() const { return sectors_ - 1; }
  uint64_t max_lba_ = 0;  // SET MAX moves it
  uint8_t multiple = 0;
  bool write_cache = true;
  uint32_t flushes = 0, fua_writes = 0, commands = 0, unloads = 0;
  uint32_t dma_transfers = 0, pio_transfers = 0;
  uint8_t last_command = 0;
  uint8_t xfer_mode = 0;
  bool dipm_enabled = false;

 private:
  SataDriveConfig config_;
  int fd_ = -1;
  uint64_t sectors_ = 0;
  // Runs of written sectors by their first sector, and how many in all.
  std::map<uint64_t, std::vector<uint8_t>> cache_;
  size_t cached_ = 0;
  // The cache's size: 16 MiB, written back whole when it overflows.
  static constexpr size_t kCacheSectors = 32768;
  void uncache(uint64_t from, uint64_t to);
  void write_back();
  // Buffers of runs written back, reused by the next runs cached.
  static constexpr size_t kSpareRuns = 64;
  std::vector<std::vector<uint8_t>> spare_;
};

class SataController : public Device {
 public:
  static constexpr uint32_t kWindowBase = 0x10510000, kWindowSize = 0x10000;
  static constexpr int kPorts = 2;
  static constexpr int kIrq = 42;

  SataController(Board& board, InterruptController& intc, int generation);
  // The same ports behind another bus: the interrupt goes to irq instead
  // of the SoC line, and the window is decoded from the start.
  SataController(Board& board, std::function<void(bool)> irq, int generation);
  ~SataController() override;

  // The BAR word the bridge's configuration space holds.
  void set_bar(uint32_t bar) { bar_ = bar; }
  int generation() const { return generation_; }

  uint32_t read(uint32_t offset, int width) override;
  void write(uint32_t offset, int width, uint32_t value) override;

  // Plugs a drive into a port (replacing one), or unplugs it (null).
  bool plug(int port, const SataDriveConfig& config, std::string& error);
  void unplug(int port);
  SataDrive* drive(int port);
  // A drive behind the port's multiplier (null: none there).
  SataDrive* drive(int port, int pmp_port);
  // Pulls the drive from a fan-out port of the port's multiplier.
  void unplug_fanout(int port, int pmp_port);
  // The port's multiplier (null: none).
  SataPortMultiplier* multiplier(int port);
  // A power cut of the drive: its write cache is lost.
  void power_cut(int port);
  // Runs the port's queued commands unless the drive holds them
  // (ncq_hold): called when a test changes the drive's faults.
  void service_queue(int port);
  // PHY access engine that never goes idle (a dead PHY).
  bool dead_phy = false;
  uint32_t sstatus(int port) const;

 private:
  struct Port;
  void init_ports();
  void update_irq();
  // Brings the link up or down after COMRESET, power and plug changes.
  void link_update(int p, bool exchanged, bool notify);
  void signature(Port& port);
  // Points the taskfile at the drive the selected multiplier port reaches.
  void route(Port& port);
  void pmp_command(Port& port, uint8_t cmd);
  void pmp_notify(Port& port);
  void command(Port& port, uint8_t cmd);
  void start_data(Port& port, uint64_t lba, uint32_t count, bool lba48, bool write, int mode);
  void atapi_command(Port& port, uint8_t cmd);
  void atapi_packet(Port& port);
  void atapi_next_drq(Port& port);
  void atapi_done(Port& port, uint8_t error);
  void atapi_dma(Port& port);
  void pio_in_sector(Port& port);
  void complete(Port& port, uint8_t error, const uint64_t* bad_lba = nullptr);
  // Queued reads and writes: accepted at once, run later in order.
  void queue_command(Port& port, bool write, uint64_t lba);
  void run_queue(Port& port);
  void fail_queue(Port& port, uint32_t tag, uint8_t error, uint64_t lba);
  void read_ncq_log(Port& port);
  void next_pio_block(Port& port);
  void run_dma(Port& port);
  struct Seg {
    uint32_t addr, len;
  };
  std::vector<Seg> prd_table(const Port& port, uint64_t need);
  bool run_queued(Port& port, const std::vector<Seg>& segs, uint64_t lba, uint32_t count, bool write, bool fua);
  uint32_t read_port(Port& port, uint32_t off, int width);
  void write_port(int p, uint32_t off, int width, uint32_t value);
  void mdio_write(uint32_t value);

  Board& board_;
  IrqLine irq_;
  std::function<void(bool)> irq_sink_;
  int generation_;
  uint32_t bar_ = 0;
  std::unique_ptr<Port> ports_[kPorts];
  // MDIO window
  uint32_t mdio_ = 0x8000;
  uint16_t phy_[kPorts][32] = {};
  int phy_select_ = 0;
};

}  // namespace sim
