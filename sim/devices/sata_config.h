// The SATA controller of the SoC and the drives on its two ports, as a board
// file describes them. The [board] key sata_generation picks the controller
// (1: first generation, 1.5 Gb/s only; 2: second generation, 3 Gb/s
// capable; 0: no controller answers); each [sata] section puts a drive on a
// port:
//
//   [sata]
//   port = 0                 0 or 1
//   image = disk.img         backing file (empty: a zero-filled scratch file)
//   sectors = 8192           capacity in logical sectors (default: the file's)
//   visible = 4096           sectors the drive shows until SET MAX ADDRESS
//                            lifts its protected area (0: all of them)
//   logical_sector = 512     bytes a sector holds and a command counts: 512
//                            or 4096
//   physical_sector = 512    bytes the medium writes at once: 512 or 4096
//                            (4096 with 512-byte logical sectors: 512e)
//   align_offset = 0         logical sectors before the first whole physical
//                            sector, so that LBA 0 may sit inside one
//   lba48 = 1                48-bit addressing (0: 28-bit only)
//   model = ZELVO SIM DISK   IDENTIFY strings
//   serial = ZS0001
//   firmware = 1.0
//   udma = 0x7f              UDMA modes the drive supports
//   max_gbps = 3             fastest link (1 or 3; 1.5 Gb/s is written 1)
//   fails_3g = 0             1: the link does not come up at 3 Gb/s
//   flaky_3g = 0             1: at 3 Gb/s the PHY never settles: DET
//                            alternates between 1 and 3 from read to read
//   unc_lba = 100            reads of that sector fail uncorrectably
//   hold = 1                 the next n data commands never complete (BSY held)
//   reset_busy = 2           the drive stays busy after the next n resets
//                            (COMRESET or SRST): no signature arrives
//   diag = 1                 the diagnostic code in the error register after a
//                            reset (1: passed; 0: failed but working)
//   scontrol_stuck = 2       the next n SControl writes that would end a
//                            COMRESET (DET 1 -> 0) are dropped
//   bmdma_error = 1          the next n DMA transfers end with a host bus error
//   ncq_failed_tag = 3       the queued command that the NCQ error log (READ
//                            LOG EXT page 10h) names as failed (-1: none)
//   ncq_depth = 32           the drive takes queued commands (READ/WRITE FPDMA
//                            QUEUED), that many at once (0: none)
//   ncq_hold = 1             queued commands wait until it is set back to 0
//   ncq_error_lba = 100      the next queued command that covers that sector
//                            fails once with an interface CRC error
//   atapi = 1                a packet (DVD) drive: the image is its medium in
//                            2048-byte blocks, read only
//   hipm = 1, dipm = 1       the drive supports host- and device-initiated
//                            link power management
//   pmp_port = 2             the drive sits on that fan-out port of a port
//                            multiplier on the port (one [sata] section per
//                            drive behind it; the first brings the
//                            multiplier, whose keys below it takes)
//   pmp_ports = 4            fan-out ports of the multiplier (1-15)
//   pmp_id = 0x00015a45      its product id (device id << 16 | vendor id)
//   pmp_notify = 1           it can notify the host of PHY changes
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct SataDriveConfig {
  int port = 0;
  std::string image;
  uint64_t sectors = 0;
  uint64_t visible = 0;
  uint32_t logical_sector = 512;
  uint32_t physical_sector = 512;
  uint32_t align_offset = 0;
  bool lba48 = true;
  std::string model = "ZELVO SIM DISK";
  std::string serial = "ZS0001";
  std::string firmware = "1.0";
  uint32_t udma = 0x7F;
  int max_gbps = 3;
  bool fails_3g = false;
  bool flaky_3g = false;
  uint64_t unc_lba = ~0ull;
  int hold = 0;
  int scontrol_stuck = 0;
  uint8_t diag = 1;
  int reset_busy = 0;
  int bmdma_error = 0;
  bool atapi = false;
  int ncq_failed_tag = -1;
  uint32_t ncq_depth = 0;
  bool ncq_hold = false;
  uint64_t ncq_error_lba = ~0ull;
  bool hipm = false, dipm = false;
  int pmp_port = -1;
  int pmp_ports = 4;
  uint32_t pmp_id = 0x00015A45;
  bool pmp_notify = true;

  bool set(const std::string& key, const std::string& value);
  bool valid() const;
};

}  // namespace sim
