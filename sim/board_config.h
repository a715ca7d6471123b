// The description of one board: memory, clocks, firmware hand-off and the
// firmware's environment. Read from a small text file:
//
//   # comment
//   [board]
//   dram0_mb = 512
//   seal = TLX1          (or "none": the firmware does not identify itself)
//   chip_id = 0x7405     (also chip_rev, straps, product_options)
//   cpu_isa = mips32r2   (default mips32r1: the SoC's own processor)
//   parallel = yes       (each CPU on a host thread of its own; default no)
//   [env]
//   DRAM0_SIZE = 512
//   [nand]               (the flash on chip select 0: sim/devices/nand_config.h)
//   ecc = hamming
//   [nor]                (NOR flash on another chip select: sim/devices/nor_config.h)
//   cs = 1
//   [pci]                (a function in a PCI slot: sim/devices/pci_function_config.h)
//   slot = 4
//   [sata]               (a drive on a SATA port: sim/devices/sata_config.h)
//   port = 0
//   [emac0]              (what Ethernet MAC 0 is cabled to: sim/net_link.h)
//   link = backend
//   [usb]                (a USB device on a port: sim/devices/usb_config.h)
//   name = stick
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decoded.h"
#include "devices/nand_config.h"
#include "devices/nor_config.h"
#include "devices/pci_function_config.h"
#include "devices/sata_config.h"
#include "devices/usb_config.h"
#include "net_link.h"

namespace sim {

struct BoardConfig {
  uint32_t dram0_mb = 512;
  uint32_t seal = 0x544C5831;  // "TLX1"
  uint64_t cpu_hz = 405000000;
  // The chip: 16-bit id and 8-bit revision (0x10 reads as B0), the strap word
  // (unset: the straps describe dram0_mb of DRAM) and the product options.
  uint32_t chip_id = 0x7405;
  uint32_t chip_rev = 0x10;
  std::optional<uint32_t> straps;
  uint32_t product_options = 0;
  // The instructions the CPUs execute. The kernel sees a release 1 processor
  // either way; release 2 only lets user programs built for it run.
  Isa cpu_isa = Isa::kMips32r1;
  // The two CPUs run concurrently on host threads of their own instead of
  // interleaved on one (sim/scheduler.h).
  bool parallel = false;
  std::vector<std::pair<std::string, std::string>> env;
  NandConfig nand;
  NorConfig nor;  // cs 0: no NOR flash
  // The functions in the external PCI bus's slots, and the size of the PCI
  // bridge's SDRAM window (0: as large as DRAM0).
  std::vector<PciFunctionConfig> pci;
  uint32_t pci_sdram_mb = 0;
  // The SATA controller's generation (1, 2; 0: none) and the drives on its ports.
  uint32_t sata_generation = 2;
  std::vector<SataDriveConfig> sata;
  // The USB devices on the root ports and behind hubs, in file order.
  std::vector<UsbPlugConfig> usb;
  // The cabling of the two Ethernet MACs.
  EmacCabling emac[2];

  // Parses the text of a board file. Returns false and sets error on a
  // malformed line or an unknown key.
  static bool parse(const std::string& text, BoardConfig& out, std::string& error);
  static bool load(const std::string& path, BoardConfig& out, std::string& error);

  // The default board: 512 MB DRAM0, the firmware present.
  static BoardConfig standard();
};

}  // namespace sim
