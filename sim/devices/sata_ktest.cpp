// The kernel tests' seam to the SATA controller model.
#include <zelvo/sata_ktest_seam.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "pci_ide.h"
#include "soc.h"

namespace {

sim::SataController& controller() { return sim::Board::current().soc().sata.controller(); }

// Words key=value, blank separated; a value in double quotes may hold
// blanks (model="WD My Book").
bool apply(sim::SataDriveConfig& config, const char* words) {
  std::string text = words ? words : "";
  size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) return false;
    std::string key = text.substr(i, eq - i), value;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) return false;
      value = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      value = text.substr(i, end - i);
      i = end;
    }
    if (key.find(' ') != std::string::npos || !config.set(key, value)) return false;
  }
  return config.valid();
}

}  // namespace

// The seam counts 512-byte units whatever the drive's sector size: a unit
// is read from, or written into, the logical sector that holds it.
static void read_512(sim::SataDrive* d, uint64_t unit, void* buf) {
  uint32_t per = d->sector_bytes() / sim::SataDrive::kSector;
  std::vector<uint8_t> sector(d->sector_bytes());
  d->read_medium(unit / per, sector.data());
  memcpy(buf, &sector[(unit % per) * sim::SataDrive::kSector], sim::SataDrive::kSector);
}

static void write_512(sim::SataDrive* d, uint64_t unit, const void* buf) {
  uint32_t per = d->sector_bytes() / sim::SataDrive::kSector;
  std::vector<uint8_t> sector(d->sector_bytes());
  d->read_sectors(unit / per, 1, sector.data());
  memcpy(&sector[(unit % per) * sim::SataDrive::kSector], buf, sim::SataDrive::kSector);
  d->write_sector(unit / per, sector.data(), true);
}

extern "C" int zs_ktest_sata_plug(const char* words) {
  sim::SataDriveConfig config;
  if (!apply(config, words)) return -1;
  std::string error;
  return controller().plug(config.port, config, error) ? 0 : -1;
}

extern "C" void zs_ktest_sata_unplug(int port) { controller().unplug(port); }

extern "C" int zs_ktest_sata_fault(int port, const char* words) {
  sim::SataDrive* d = controller().drive(port);
  if (!d) return -1;
  sim::SataDriveConfig config = d->config();
  if (!apply(config, words)) return -1;
  d->config() = config;
  // A released hold lets the queued commands run.
  controller().service_queue(port);
  return 0;
}

extern "C" void zs_ktest_sata_power_cut(int port) { controller().power_cut(port); }

extern "C" int zs_ktest_sata_read_medium(int port, uint64_t lba, void* buf) {
  sim::SataDrive* d = controller().drive(port);
  if (!d) return -1;
  read_512(d, lba, buf);
  return 0;
}

extern "C" int zs_ktest_sata_counts(int port, zs_sata_counts* out) {
  sim::SataDrive* d = controller().drive(port);
  if (!d) return -1;
  *out = {d->commands, d->flushes, d->fua_writes, d->last_command, static_cast<uint32_t>(d->cached()), d->xfer_mode,
          d->multiple, d->dma_transfers, d->pio_transfers, d->unloads};
  return 0;
}

extern "C" void zs_ktest_sata_dead_phy(int dead) { controller().dead_phy = dead != 0; }

extern "C" uint32_t zs_ktest_sata_sstatus(int port) { return port >= 0 && port < 2 ? controller().sstatus(port) : 0; }

extern "C" int zs_ktest_sata_write_medium(int port, uint64_t lba, const void* buf) {
  sim::SataDrive* d = controller().drive(port);
  if (!d) return -1;
  write_512(d, lba, buf);
  return 0;
}

extern "C" int zs_ktest_sata_identify(int port, const void* data) {
  sim::SataDrive* d = controller().drive(port);
  if (!d) return -1;
  if (data) d->identify_override.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + 512);
  else d->identify_override.clear();
  return 0;
}

namespace {

sim::SataDrive* drive_at(int port, int pmp_port) {
  return pmp_port < 0 ? controller().drive(port) : controller().drive(port, pmp_port);
}

}  // namespace

extern "C" void zs_ktest_sata_pmp_unplug(int port, int pmp_port) { controller().unplug_fanout(port, pmp_port); }

extern "C" int zs_ktest_sata_pmp_read_medium(int port, int pmp_port, uint64_t lba, void* buf) {
  sim::SataDrive* d = drive_at(port, pmp_port);
  if (!d) return -1;
  read_512(d, lba, buf);
  return 0;
}

extern "C" int zs_ktest_sata_pmp_write_medium(int port, int pmp_port, uint64_t lba, const void* buf) {
  sim::SataDrive* d = drive_at(port, pmp_port);
  if (!d) return -1;
  write_512(d, lba, buf);
  return 0;
}

extern "C" int zs_ktest_sata_dipm(int port, int pmp_port) {
  sim::SataDrive* d = drive_at(port, pmp_port);
  return d ? d->dipm_enabled : -1;
}

extern "C" int zs_ktest_sata_pmp_unreachable(int port, int pmp_port, int unreachable) {
  sim::SataPortMultiplier* pm = controller().multiplier(port);
  if (!pm || pmp_port < 0 || pmp_port >= pm->nr_ports()) return -1;
  uint32_t bit = 1u << pmp_port;
  pm->unreachable_ports = unreachable ? pm->unreachable_ports | bit : pm->unreachable_ports & ~bit;
  return 0;
}

namespace {

sim::PciIde* pci_ide(int slot) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, 0);
  return f ? dynamic_cast<sim::PciIde*>(f->model()) : nullptr;
}

}  // namespace

extern "C" int zs_ktest_pci_ide_plug(int slot, const char* words) {
  sim::PciIde* ide = pci_ide(slot);
  sim::SataDriveConfig config;
  if (!ide || !apply(config, words)) return -1;
  std::string error;
  return ide->channels().plug(config.port, config, error) ? 0 : -1;
}

extern "C" int zs_ktest_pci_ide_read_medium(int slot, int channel, uint64_t lba, void* buf) {
  sim::PciIde* ide = pci_ide(slot);
  sim::SataDrive* d = ide ? ide->channels().drive(channel) : nullptr;
  if (!d) return -1;
  read_512(d, lba, buf);
  return 0;
}

extern "C" int zs_ktest_pci_ide_write_medium(int slot, int channel, uint64_t lba, const void* buf) {
  sim::PciIde* ide = pci_ide(slot);
  sim::SataDrive* d = ide ? ide->channels().drive(channel) : nullptr;
  if (!d) return -1;
  write_512(d, lba, buf);
  return 0;
}
