// The SATA controller's ports: taskfile, PIO data phases, bus-master DMA
// over PRD tables in RAM, the SATA status and control registers with
// COMRESET, the power command, the interrupt mask and the PHYs' MDIO
// window. Commands complete at once; faults from the drive's configuration
// hold a command (BSY), fail a read (UNC) or end a DMA transfer with a host
// bus error.
#include "sata_controller.h"

#include <algorithm>
#include <cstring>

#include "board.h"
#include "memory.h"
#include "sata_port.h"

namespace sim {

SataController::SataController(Board& board, InterruptController& intc, int generation)
    : board_(board), irq_(intc, kIrq), generation_(generation) {
  init_ports();
}

SataController::SataController(Board& board, std::function<void(bool)> irq, int generation)
    : board_(board), irq_sink_(std::move(irq)), generation_(generation), bar_(kWindowBase) {
  init_ports();
}

void SataController::init_ports() {
  for (int i = 0; i < kPorts; ++i) {
    ports_[i] = std::make_unique<Port>();
    ports_[i]->index = i;
    phy_[i][8] = 0x10;  // the PHYs come out of reset programmed for 1.5 Gb/s
  }
}

SataController::~SataController() = default;

SataDrive* SataController::drive(int p) { return p >= 0 && p < kPorts ? ports_[p]->own.get() : nullptr; }

SataPortMultiplier* SataController::multiplier(int p) {
  return p >= 0 && p < kPorts ? ports_[p]->pm.get() : nullptr;
}

SataDrive* SataController::drive(int p, int pmp_port) {
  if (p < 0 || p >= kPorts || !ports_[p]->pm) return nullptr;
  return ports_[p]->pm->drive(pmp_port);
}

void SataController::route(Port& p) {
  if (!p.pm) {
    p.drive = p.own.get();
    return;
  }
  int t = static_cast<int>(p.target & 0xF);
  p.drive = p.pm->link_up(t) ? p.pm->drive(t) : nullptr;
}

// A PHY change behind the multiplier reaches the host as a notification.
void SataController::pmp_notify(Port& p) {
  if (!p.pm || !p.pm->notify_pending) return;
  p.pm->notify_pending = false;
  p.sntf |= 1u << SataPortMultiplier::kControlPort;
  update_irq();
}

// READ/WRITE PORT MULTIPLIER on the control port: the register in
// Features, the port in Device bits 0-3, the value in the count and
// address bytes.
void SataController::pmp_command(Port& p, uint8_t cmd) {
  if (!p.link) return;
  p.intrq = false;
  int port = p.device & 0xF;
  uint32_t reg = p.feature.read();
  if (cmd == 0xE4) {
    uint32_t v;
    if (!p.pm->read(port, reg, v)) return complete(p, ER_ABRT);
    p.nsect = {static_cast<uint8_t>(v), 0};
    p.lbal = {static_cast<uint8_t>(v >> 8), 0};
    p.lbam = {static_cast<uint8_t>(v >> 16), 0};
    p.lbah = {static_cast<uint8_t>(v >> 24), 0};
    return complete(p, 0);
  }
  if (cmd == 0xE8) {
    uint32_t v = p.nsect.cur | p.lbal.cur << 8 | p.lbam.cur << 16 | uint32_t(p.lbah.cur) << 24;
    if (!p.pm->write(port, reg, v)) return complete(p, ER_ABRT);
    route(p);
    return complete(p, 0);
  }
  complete(p, ER_ABRT);
}

uint32_t SataController::sstatus(int p) const { return ports_[p]->sstatus; }

void SataController::update_irq() {
  bool asserted = false;
  for (auto& p : ports_) {
    // The bus master's interrupt bit latches the device's interrupt line.
    if (p->intrq && !(p->ctl & CTL_NIEN)) {
      p->bm_status |= BM_INTR;
      asserted = true;
    }
    if ((p->word(0x88) & 0x10000) && ((p->serror & (SERR_PHYRDY_CHG | SERR_DEV_XCHG)) || p->sntf)) asserted = true;
  }
  if (irq_sink_) irq_sink_(asserted);
  else irq_.set(asserted);
}

void SataController::signature(Port& p) {
  // A reset drops whatever the drive had queued.
  p.phase = Port::kIdle;
  p.queue.clear();
  p.sactive = 0;
  p.ncq_failed = false;
  route(p);
  bool control = p.pm && (p.target & 0xF) == SataPortMultiplier::kControlPort;
  if (p.pm && !control && !p.drive) {
    // Nothing answers behind an empty or dead fan-out port.
    p.status = 0x7F;
    return;
  }
  if (!control && p.drive && p.drive->config().reset_busy > 0) {
    // A drive that does not come out of this reset: busy, no signature.
    p.drive->config().reset_busy--;
    p.status = ST_BSY;
    return;
  }
  p.status = ST_DRDY | 0x10;
  // The diagnostic code of the reset: 1 passed, unless configured otherwise.
  p.error = !control && p.drive ? p.drive->config().diag : 0x01;
  p.nsect = {1, 0};
  p.lbal = {1, 0};
  bool packet = !control && p.drive && p.drive->atapi();
  if (packet) p.drive->unit_attention = true;
  p.lbam = {static_cast<uint8_t>(control ? 0x69 : packet ? 0x14 : 0), 0};
  p.lbah = {static_cast<uint8_t>(control ? 0x96 : packet ? 0xEB : 0), 0};
  p.device = 0;
  p.feature = {};
}

void SataController::link_update(int i, bool exchanged, bool notify) {
  Port& p = *ports_[i];
  bool was = p.link;
  uint32_t det = p.scontrol & 0xF;
  // A multiplier answers COMRESET from its control port.
  if (p.pm) p.target = SataPortMultiplier::kControlPort;
  route(p);
  if (!p.own && !p.pm) p.sstatus = 0;
  else if (!p.powered || det == 4) p.sstatus = 4;
  else if (det == 1) p.sstatus = 1;
  else {
    int speed = 1;
    if (generation_ >= 2 && !(phy_[i][8] & 0x10)) speed = 2;
    if (p.own && p.own->config().max_gbps < 3) speed = 1;
    uint32_t limit = p.scontrol >> 4 & 0xF;
    if (limit == 1) speed = 1;
    if (speed == 2 && p.own && p.own->config().fails_3g) p.sstatus = 5;  // signalling, no communication
    else p.sstatus = 0x103 | static_cast<uint32_t>(speed) << 4;
  }
  p.link = (p.sstatus & 0xF) == 3;
  if (p.link) signature(p);
  else {
    p.status = 0x7F;
    p.phase = Port::kIdle;
    p.intrq = false;
  }
  // A COMRESET the host asked for is no news; plugs and power changes are.
  if ((was != p.link && notify) || exchanged) p.serror |= SERR_PHYRDY_CHG;
  if (exchanged) p.serror |= SERR_DEV_XCHG;
  update_irq();
}

bool SataController::plug(int p, const SataDriveConfig& config, std::string& error) {
  if (p < 0 || p >= kPorts) return false;
  auto d = std::make_unique<SataDrive>();
  if (!d->open(config, error)) return false;
  Port& port = *ports_[p];
  if (config.pmp_port < 0) {
    port.pm.reset();
    port.own = std::move(d);
    link_update(p, true, true);
    return true;
  }
  // Behind the port's multiplier; the first such drive brings it along.
  bool fresh = !port.pm;
  if (fresh) {
    port.own.reset();
    port.pm = std::make_unique<SataPortMultiplier>(config.pmp_id, config.pmp_ports, config.pmp_notify);
  }
  port.pm->plug(config.pmp_port, std::move(d));
  if (fresh) link_update(p, true, true);
  else {
    route(port);
    pmp_notify(port);
  }
  return true;
}

void SataController::unplug(int p) {
  if (p < 0 || p >= kPorts || (!ports_[p]->own && !ports_[p]->pm)) return;
  ports_[p]->own.reset();
  ports_[p]->pm.reset();
  link_update(p, true, true);
}

void SataController::unplug_fanout(int p, int pmp_port) {
  if (p < 0 || p >= kPorts || !ports_[p]->pm) return;
  Port& port = *ports_[p];
  if (port.drive && port.drive == port.pm->drive(pmp_port)) {
    // The command in flight there never ends.
    port.phase = Port::kIdle;
    port.drive = nullptr;
  }
  port.pm->unplug(pmp_port);
  route(port);
  pmp_notify(port);
}

void SataController::power_cut(int p) {
  if (p < 0 || p >= kPorts) return;
  Port& port = *ports_[p];
  if (port.own) port.own->drop_cache();
  for (int k = 0; port.pm && k < port.pm->nr_ports(); ++k)
    if (SataDrive* d = port.pm->drive(k)) d->drop_cache();
}

// Ends the command: good status, or an error with ERR and the error bits;
// the failing LBA of a media error goes into the address registers.
void SataController::complete(Port& p, uint8_t error, const uint64_t* bad_lba) {
  p.phase = Port::kIdle;
  p.error = error;
  p.status = error ? ST_DRDY | 0x10 | ST_ERR : ST_DRDY | 0x10;
  if (bad_lba) {
    p.lbal.set(*bad_lba, 0);
    p.lbam.set(*bad_lba, 8);
    p.lbah.set(*bad_lba, 16);
    p.device = static_cast<uint8_t>((p.device & 0xF0) | ((*bad_lba >> 24) & 0x0F));
  }
  p.intrq = true;
  p.bm_status |= BM_INTR;
  update_irq();
}

void SataController::next_pio_block(Port& p) {
  uint32_t n = p.left < p.block ? p.left : p.block;
  p.buf.assign(size_t(n) * p.sector, 0);
  p.pos = 0;
  if (!p.write) {
    for (uint32_t s = 0; s < n; ++s) {
      uint64_t lba = p.lba + s;
      if (lba == p.drive->config().unc_lba) {
        // The sectors before the bad one were delivered in earlier blocks only.
        complete(p, ER_UNC, &lba);
        return;
      }
      p.drive->read_sector(lba, &p.buf[s * p.sector]);
    }
  }
  p.status = ST_DRDY | 0x10 | ST_DRQ;
  p.phase = p.write ? Port::kPioOut : Port::kPioIn;
  p.intrq = true;
  p.bm_status |= BM_INTR;
  update_irq();
}

void SataController::start_data(Port& p, uint64_t lba, uint32_t count, bool lba48, bool write, int mode) {
  if (!(p.device & 0x40) && !p.trim) return complete(p, ER_ABRT);  // CHS addressing is not offered
  if (lba + count > p.drive->max_lba_ + 1 || (!lba48 && lba + count > (1ull << 28))) return complete(p, ER_IDNF);
  SataDriveConfig& cfg = p.drive->config();
  if (cfg.hold > 0) {
    cfg.hold--;
    p.status = ST_BSY;
    p.phase = Port::kIdle;
    return;
  }
  p.lba = lba;
  p.left = count;
  p.write = write;
  // Ranges to trim come in 512-byte blocks; data in the drive's sectors.
  p.sector = p.trim ? SataDrive::kSector : p.drive->sector_bytes();
  ++(mode == kDma ? p.drive->dma_transfers : p.drive->pio_transfers);
  if (mode == kDma) {
    p.phase = Port::kDmaWait;
    p.status = ST_BSY | ST_DRDY;
    run_dma(p);
    return;
  }
  p.block = mode == kMultiple ? (p.drive->multiple ? p.drive->multiple : 1) : 1;
  next_pio_block(p);
  if (write) {
    // A PIO write's first block is asked for without an interrupt.
    p.intrq = false;
    update_irq();
  }
}

// The PRD table: address, byte count (0 = 64 KB) and the end bit 31; read
// until it ends or covers need bytes.
std::vector<SataController::Seg> SataController::prd_table(const Port& p, uint64_t need) {
  std::vector<Seg> segs;
  uint64_t total = 0;
  for (uint32_t at = p.prd; segs.size() < 4096 && total < need; at += 8) {
    uint8_t* e = board_.ram().phys(at, 8);
    if (!e) break;
    uint32_t addr, flags;
    memcpy(&addr, e, 4);
    memcpy(&flags, e + 4, 4);
    uint32_t len = flags & 0xFFFF ? flags & 0xFFFF : 0x10000;
    segs.push_back({addr & ~1u, len});
    total += len;
    if (flags & 0x80000000u) break;
  }
  return segs;
}

void SataController::run_dma(Port& p) {
  if (p.phase != Port::kDmaWait || !(p.bm_cmd & BM_START)) return;
  SataDriveConfig& cfg = p.drive->config();
  Ram& ram = board_.ram();
  if (cfg.bmdma_error > 0) {
    cfg.bmdma_error--;
    p.bm_status = static_cast<uint8_t>((p.bm_status & ~BM_ACTIVE) | BM_ERROR);
    complete(p, 0);
    return;
  }
  if (p.drive->atapi()) return atapi_dma(p);
  std::vector<Seg> segs = prd_table(p, uint64_t(p.left) * p.sector);
  // Sectors up to an uncorrectable one move; the drive then reports it.
  uint32_t count = p.left;
  bool unc = false;
  if (!p.write && cfg.unc_lba >= p.lba && cfg.unc_lba < p.lba + p.left) {
    count = static_cast<uint32_t>(cfg.unc_lba - p.lba);
    unc = true;
  }
  // Memory and the drive trade whole runs; a table that runs out (or
  // points outside RAM) stops the transfer after the sectors it covered.
  std::vector<uint8_t>& data = p.buf;
  data.resize(size_t(count) * p.sector);
  if (!p.write) p.drive->read_sectors(p.lba, count, data.data());
  size_t moved = 0;
  bool table_ok = true;
  for (const Seg& sg : segs) {
    if (moved == data.size()) break;
    size_t n = std::min<size_t>(sg.len, data.size() - moved);
    uint8_t* mem = ram.phys(sg.addr, static_cast<uint32_t>(n));
    if (!mem) {
      table_ok = false;
      break;
    }
    if (p.write) memcpy(data.data() + moved, mem, n);
    else {
      memcpy(mem, data.data() + moved, n);
      board_.note_store(sg.addr, static_cast<uint32_t>(n));
    }
    moved += n;
  }
  if (moved < data.size()) table_ok = false;
  uint32_t whole = static_cast<uint32_t>(moved / p.sector);
  if (p.write && p.trim) p.drive->trim(data.data(), whole);
  else if (p.write) p.drive->write_sectors(p.lba, whole, data.data(), p.fua);
  if (!table_ok) {
    p.bm_status = static_cast<uint8_t>((p.bm_status & ~BM_ACTIVE) | BM_ERROR);
    complete(p, ER_ABRT);
    return;
  }
  p.bm_status = static_cast<uint8_t>(p.bm_status & ~BM_ACTIVE);
  if (unc) {
    uint64_t lba = cfg.unc_lba;
    complete(p, ER_UNC, &lba);
    return;
  }
  complete(p, 0);
}

void SataController::command(Port& p, uint8_t cmd) {
  if (p.pm && (p.target & 0xF) == SataPortMultiplier::kControlPort) return pmp_command(p, cmd);
  if (!p.link || !p.drive || (p.status & ST_BSY)) return;
  SataDrive& d = *p.drive;
  d.commands++;
  d.last_command = cmd;
  p.intrq = false;
  p.fua = false;
  p.trim = false;
  uint64_t lba28 = (uint64_t(p.device & 0x0F) << 24) | p.lbah.cur << 16 | p.lbam.cur << 8 | p.lbal.cur;
  uint64_t lba48 = uint64_t(p.lbah.prev) << 40 | uint64_t(p.lbam.prev) << 32 | uint64_t(p.lbal.prev) << 24 |
                   p.lbah.cur << 16 | p.lbam.cur << 8 | p.lbal.cur;
  uint32_t n28 = p.nsect.cur ? p.nsect.cur : 256;
  uint32_t n48 = p.nsect.read() ? p.nsect.read() : 65536;
  bool ext = d.config().lba48;
  // A packet drive shares only SET FEATURES with disks.
  if (d.atapi() && cmd != 0xEF) return atapi_command(p, cmd);
  switch (cmd) {
    case 0xEC:  // IDENTIFY DEVICE
      p.buf.assign(SataDrive::kSector, 0);
      d.identify(p.buf.data());
      return pio_in_sector(p);
    case 0x20: case 0x21: return start_data(p, lba28, n28, false, false, kPio);
    case 0xC4: return d.multiple ? start_data(p, lba28, n28, false, false, kMultiple) : complete(p, ER_ABRT);
    case 0xC8: return start_data(p, lba28, n28, false, false, kDma);
    case 0x30: case 0x31: return start_data(p, lba28, n28, false, true, kPio);
    case 0xC5: return d.multiple ? start_data(p, lba28, n28, false, true, kMultiple) : complete(p, ER_ABRT);
    case 0xCA: return start_data(p, lba28, n28, false, true, kDma);
    case 0x24: case 0x29: case 0x25: case 0x34: case 0x39: case 0x35: case 0x3D: case 0xCE: {
      if (!ext) return complete(p, ER_ABRT);
      bool write = cmd >= 0x30;
      int mode = cmd == 0x25 || cmd == 0x35 || cmd == 0x3D ? kDma : cmd == 0x29 || cmd == 0x39 || cmd == 0xCE ? kMultiple : kPio;
      if (mode == kMultiple && !d.multiple) return complete(p, ER_ABRT);
      p.fua = cmd == 0x3D || cmd == 0xCE;
      if (p.fua) d.fua_writes++;
      return start_data(p, lba48, n48, true, write, mode);
    }
    case 0x06:  // DATA SET MANAGEMENT: trim only, by DMA, blocks of ranges
      if (p.feature.cur != 0x01 || !ext) return complete(p, ER_ABRT);
      p.trim = true;
      return start_data(p, 0, n48, true, true, kDma);
    case 0x40: case 0x41: case 0x42: {
      bool e = cmd == 0x42;
      if (e && !ext) return complete(p, ER_ABRT);
      uint64_t lba = e ? lba48 : lba28;
      uint32_t n = e ? n48 : n28;
      if (lba + n > d.max_lba_ + 1) return complete(p, ER_IDNF);
      uint64_t bad = d.config().unc_lba;
      if (bad >= lba && bad < lba + n) return complete(p, ER_UNC, &bad);
      return complete(p, 0);
    }
    case 0xE7: case 0xEA:
      if (cmd == 0xEA && !ext) return complete(p, ER_ABRT);
      d.flush();
      d.flushes++;
      return complete(p, 0);
    case 0xE0: case 0xE6:  // STANDBY IMMEDIATE, SLEEP: the cache is written first
      d.flush();
      return complete(p, 0);
    case 0xE1:  // IDLE IMMEDIATE; with the unload signature the heads are parked
      if (p.feature.cur == 0x44 && p.lbal.cur == 0x4C && p.lbam.cur == 0x4E && p.lbah.cur == 0x55) {
        p.lbal.cur = 0xC4;
        d.unloads++;
      }
      return complete(p, 0);
    case 0xE3: case 0xE2: return complete(p, 0);
    case 0xE5:  // CHECK POWER MODE: active
      p.nsect = {0xFF, 0};
      return complete(p, 0);
    case 0x91: return complete(p, 0);
    case 0xEF:  // SET FEATURES
      switch (p.feature.cur) {
        case 0x03: {
          uint8_t mode = p.nsect.cur;
          bool ok = (mode >= 0x08 && mode <= 0x0C) || mode <= 1 || (mode >= 0x20 && mode <= 0x22) ||
                    (mode >= 0x40 && mode < 0x48 && (d.config().udma >> (mode - 0x40) & 1));
          if (!ok) return complete(p, ER_ABRT);
          d.xfer_mode = mode;
          return complete(p, 0);
        }
        case 0x02: d.write_cache = true; return complete(p, 0);
        case 0x82: d.flush(); d.write_cache = false; return complete(p, 0);
        case 0xAA: case 0x55: case 0x66: case 0xCC: return complete(p, 0);
        case 0x10: case 0x90:  // SATA features: only device-initiated power management
          if (p.nsect.cur != 0x03 || !d.config().dipm) return complete(p, ER_ABRT);
          d.dipm_enabled = p.feature.cur == 0x10;
          return complete(p, 0);
        default: return complete(p, ER_ABRT);
      }
    case 0xC6: {  // SET MULTIPLE MODE
      uint8_t n = p.nsect.cur;
      if (n > 16 || (n & (n - 1))) return complete(p, ER_ABRT);
      d.multiple = n;
      return complete(p, 0);
    }
    case 0xF8: case 0x27: {  // READ NATIVE MAX ADDRESS (EXT)
      if (cmd == 0x27 && !ext) return complete(p, ER_ABRT);
      uint64_t max = d.native_max();
      p.lbal.set(max, 0);
      p.lbam.set(max, 8);
      p.lbah.set(max, 16);
      p.device = static_cast<uint8_t>((p.device & 0xF0) | ((max >> 24) & 0x0F));
      return complete(p, 0);
    }
    case 0xF9: case 0x37: {  // SET MAX ADDRESS (EXT)
      if (cmd == 0x37 && !ext) return complete(p, ER_ABRT);
      uint64_t max = cmd == 0x37 ? lba48 : lba28;
      if (max > d.native_max()) return complete(p, ER_IDNF);
      d.max_lba_ = max;
      return complete(p, 0);
    }
    case 0x60: case 0x61:  // READ/WRITE FPDMA QUEUED
      if (!ext || !d.config().ncq_depth) return complete(p, ER_ABRT);
      return queue_command(p, cmd == 0x61, lba48);
    case 0x2F: {  // READ LOG EXT: the NCQ error log, one sector
      if (!ext || p.lbal.cur != 0x10 || p.nsect.read() != 1) return complete(p, ER_ABRT);
      if (p.ncq_failed) return read_ncq_log(p);
      p.buf.assign(SataDrive::kSector, 0);
      int tag = d.config().ncq_failed_tag;
      if (tag < 0) {
        p.buf[0] = 0x80;  // no queued command failed
      } else {
        uint64_t lba = d.config().unc_lba == ~0ull ? 0 : d.config().unc_lba;
        p.buf[0] = static_cast<uint8_t>(tag);
        p.buf[2] = ST_DRDY | ST_ERR;
        p.buf[3] = ER_UNC;
        for (int i = 0; i < 3; ++i) {
          p.buf[4 + i] = static_cast<uint8_t>(lba >> (8 * i));
          p.buf[8 + i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
        }
        p.buf[7] = 0x40;
        p.buf[12] = 1;
      }
      uint8_t sum = 0;
      for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p.buf[i]);
      p.buf[511] = static_cast<uint8_t>(-sum);
      return pio_in_sector(p);
    }
    case 0xB0:  // SMART
      if (p.lbam.cur != 0x4F || p.lbah.cur != 0xC2) return complete(p, ER_ABRT);
      switch (p.feature.cur) {
        case 0xD8: case 0xD9: return complete(p, 0);
        case 0xDA: return complete(p, 0);  // no threshold exceeded: 0x4F/0xC2 stay
        case 0xD0: case 0xD1: {
          p.buf.assign(SataDrive::kSector, 0);
          p.buf[0] = 0x10;  // data structure revision
          uint8_t sum = 0;
          for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p.buf[i]);
          p.buf[511] = static_cast<uint8_t>(-sum);
          return pio_in_sector(p);
        }
        default: return complete(p, ER_ABRT);
      }
    default: return complete(p, ER_ABRT);
  }
}

// One sector in buf for the host to read by PIO.
void SataController::pio_in_sector(Port& p) {
  p.sector = SataDrive::kSector;
  p.left = 1;
  p.block = 1;
  p.write = false;
  p.pos = 0;
  p.phase = Port::kPioIn;
  p.status = ST_DRDY | 0x10 | ST_DRQ;
  p.intrq = true;
  update_irq();
}

void SataController::atapi_command(Port& p, uint8_t cmd) {
  switch (cmd) {
    case 0xA1:  // IDENTIFY PACKET DEVICE
      p.buf.assign(SataDrive::kSector, 0);
      p.drive->identify_packet(p.buf.data());
      return pio_in_sector(p);
    case 0xA0: {  // PACKET: the drive asks for the command packet as its IDENTIFY data say
      uint8_t id[SataDrive::kSector];
      p.drive->identify_packet(id);
      p.packet_dma = p.feature.cur & 0x01;
      p.byte_limit = p.lbam.cur | p.lbah.cur << 8;
      p.buf.assign(12, 0);
      p.pos = 0;
      p.phase = Port::kPacket;
      p.nsect = {0x01, 0};  // command/data: a command packet is wanted
      p.status = ST_DRDY | ST_DRQ;
      p.intrq = (id[0] & 0x60) == 0x20;
      update_irq();
      return;
    }
    case 0x08:  // DEVICE RESET
      signature(p);
      p.intrq = true;
      update_irq();
      return;
    case 0xEC:  // IDENTIFY DEVICE: aborted, with the packet signature
      complete(p, ER_ABRT);
      p.lbam = {0x14, 0};
      p.lbah = {0xEB, 0};
      return;
    default: return complete(p, ER_ABRT);
  }
}

// The end of a packet command: the interrupt reason says status (I/O and
// command/data set); a failed command has the sense key in the error
// register's high nibble.
void SataController::atapi_done(Port& p, uint8_t error) {
  complete(p, error);
  p.nsect = {0x03, 0};
}

void SataController::atapi_packet(Port& p) {
  SataDrive& d = *p.drive;
  std::vector<uint8_t> out;
  if (!d.packet(p.buf.data(), out))
    return atapi_done(p, static_cast<uint8_t>(d.sense_key << 4 | (d.sense_key == 0x05 ? ER_ABRT : 0)));
  if (out.empty()) return atapi_done(p, 0);
  p.buf = std::move(out);
  p.pos = 0;
  if (p.packet_dma) {
    d.dma_transfers++;
    p.phase = Port::kDmaWait;
    p.status = ST_BSY | ST_DRDY;
    return run_dma(p);
  }
  d.pio_transfers++;
  atapi_next_drq(p);
}

// The next DRQ block of a PIO packet command: at most the host's byte
// count limit (0 is taken as the largest even count), its size in LBA
// mid/high, the reason data to host.
void SataController::atapi_next_drq(Port& p) {
  size_t limit = p.byte_limit ? p.byte_limit & ~1u : 0xFFFE;
  if (!limit) limit = 2;
  size_t n = std::min(p.buf.size() - p.pos, limit);
  p.chunk_end = p.pos + n;
  p.lbam = {static_cast<uint8_t>(n), 0};
  p.lbah = {static_cast<uint8_t>(n >> 8), 0};
  p.nsect = {0x02, 0};
  p.status = ST_DRDY | ST_DRQ;
  p.phase = Port::kAtapiIn;
  p.intrq = true;
  update_irq();
}

// A packet command's data by DMA: into memory only (the medium is read
// only); a table shorter than the data takes what it covers.
void SataController::atapi_dma(Port& p) {
  if (!(p.bm_cmd & BM_TO_MEMORY)) {
    p.bm_status = static_cast<uint8_t>((p.bm_status & ~BM_ACTIVE) | BM_ERROR);
    return atapi_done(p, ER_ABRT);
  }
  size_t moved = 0;
  for (const Seg& sg : prd_table(p, p.buf.size())) {
    if (moved == p.buf.size()) break;
    size_t n = std::min<size_t>(sg.len, p.buf.size() - moved);
    uint8_t* mem = board_.ram().phys(sg.addr, static_cast<uint32_t>(n));
    if (!mem) {
      p.bm_status = static_cast<uint8_t>((p.bm_status & ~BM_ACTIVE) | BM_ERROR);
      return atapi_done(p, ER_ABRT);
    }
    memcpy(mem, p.buf.data() + moved, n);
    board_.note_store(sg.addr, static_cast<uint32_t>(n));
    moved += n;
  }
  p.bm_status = static_cast<uint8_t>(p.bm_status & ~BM_ACTIVE);
  atapi_done(p, 0);
}

uint32_t SataController::read_port(Port& p, uint32_t off, int width) {
  switch (off) {
    case 0x00: {
      if (p.phase == Port::kAtapiIn) {
        uint32_t v = 0;
        for (int i = 0; i < width && p.pos < p.chunk_end; ++i) v |= uint32_t(p.buf[p.pos++]) << (8 * i);
        if (p.pos >= p.chunk_end) {
          if (p.pos < p.buf.size()) atapi_next_drq(p);
          else atapi_done(p, 0);
        }
        return v;
      }
      if (p.phase != Port::kPioIn) return 0xFFFF;
      uint32_t v = 0;
      for (int i = 0; i < width && p.pos < p.buf.size(); ++i) v |= uint32_t(p.buf[p.pos++]) << (8 * i);
      if (p.pos >= p.buf.size()) {
        uint32_t n = static_cast<uint32_t>(p.buf.size() / p.sector);
        p.left -= n < p.left ? n : p.left;
        p.lba += n;
        if (p.left) next_pio_block(p);
        else {
          p.phase = Port::kIdle;
          p.status = ST_DRDY | 0x10;
        }
      }
      return v;
    }
    case 0x04: return p.link ? static_cast<uint32_t>(p.error | p.feature.prev << 8) : 0x7F7F;
    case 0x08: return p.nsect.read();
    case 0x0C: return p.lbal.read();
    case 0x10: return p.lbam.read();
    case 0x14: return p.lbah.read();
    case 0x18: return p.device;
    case 0x1C:
      p.intrq = false;
      update_irq();
      return p.status;
    case 0x20: return p.status;
    case 0x30: return static_cast<uint32_t>(p.bm_cmd | p.bm_status << 16);
    case 0x32: return p.bm_status;
    case 0x34: return p.prd;
    case 0x40:
      // A marginal 3 Gb/s link drops out as often as it comes up.
      if (p.own && p.own->config().flaky_3g && p.link && (p.sstatus & 0xF0) == 0x20)
        return (p.sstatus & ~0xFu) | (p.flaky_reads++ % 2 ? 1u : 3u);
      return p.sstatus;
    case 0x4C: return p.sactive;
    case 0x44: return p.serror;
    case 0x48: return p.scontrol;
    case 0x50: return p.sntf;
    case 0x90: return p.target;
    case 0xB8: return p.word(0xB0) & 0x2;
    default: return p.word(off);
  }
}

void SataController::write_port(int i, uint32_t off, int width, uint32_t v) {
  Port& p = *ports_[i];
  switch (off) {
    case 0x00:
      if (p.phase == Port::kPacket) {
        for (int b = 0; b < width && p.pos < p.buf.size(); ++b) p.buf[p.pos++] = static_cast<uint8_t>(v >> (8 * b));
        if (p.pos >= p.buf.size()) {
          p.phase = Port::kIdle;
          p.status = ST_BSY | ST_DRDY;
          atapi_packet(p);
        }
        return;
      }
      if (p.phase != Port::kPioOut) return;
      for (int b = 0; b < width && p.pos < p.buf.size(); ++b) p.buf[p.pos++] = static_cast<uint8_t>(v >> (8 * b));
      if (p.pos >= p.buf.size()) {
        uint32_t n = static_cast<uint32_t>(p.buf.size() / p.sector);
        for (uint32_t s = 0; s < n; ++s) p.drive->write_sector(p.lba + s, &p.buf[s * p.sector], p.fua);
        p.left -= n < p.left ? n : p.left;
        p.lba += n;
        if (p.left) next_pio_block(p);
        else complete(p, 0);
      }
      return;
    case 0x04: return p.feature.write(width, v);
    case 0x08: return p.nsect.write(width, v);
    case 0x0C: return p.lbal.write(width, v);
    case 0x10: return p.lbam.write(width, v);
    case 0x14: return p.lbah.write(width, v);
    case 0x18: p.device = static_cast<uint8_t>(v); return;
    case 0x1C: return command(p, static_cast<uint8_t>(v));
    case 0x20: {
      uint8_t old = p.ctl;
      p.ctl = static_cast<uint8_t>(v);
      if (v & CTL_SRST) {
        p.status = p.link ? ST_BSY : 0x7F;
        p.phase = Port::kIdle;
        p.intrq = false;
      } else if ((old & CTL_SRST) && p.link) {
        signature(p);
      }
      update_irq();
      return;
    }
    case 0x30:
    case 0x32: {
      if (off == 0x30) {
        uint8_t cmd = static_cast<uint8_t>(v);
        bool start = (cmd & BM_START) && !(p.bm_cmd & BM_START);
        p.bm_cmd = cmd & (BM_START | BM_TO_MEMORY);
        if (!(cmd & BM_START)) p.bm_status = static_cast<uint8_t>(p.bm_status & ~BM_ACTIVE);
        if (start) p.bm_status |= BM_ACTIVE;
        if (width == 4) v >>= 16;
        else {
          if (start) run_dma(p);
          return;
        }
      }
      uint8_t st = static_cast<uint8_t>(v);
      p.bm_status = static_cast<uint8_t>((p.bm_status & ~0x60 & ~(st & (BM_ERROR | BM_INTR))) | (st & 0x60));
      if (p.bm_cmd & BM_START) run_dma(p);
      return;
    }
    case 0x34: p.prd = v; return;
    case 0x40: return;
    case 0x44:
      p.serror &= ~v;
      update_irq();
      return;
    case 0x50:
      p.sntf &= ~v;
      update_irq();
      return;
    case 0x90:
      p.target = v & 0xF;
      route(p);
      return;
    case 0x48: {
      uint32_t old = p.scontrol & 0xF;
      // A PHY stuck in COMRESET drops writes that would release it.
      if (p.own && p.own->config().scontrol_stuck > 0 && old == 1 && (v & 0xF) == 0) {
        p.own->config().scontrol_stuck--;
        return;
      }
      p.scontrol = v;
      uint32_t det = v & 0xF;
      if (det == 1 || det == 4 || (old == 1 && det == 0)) link_update(i, false, false);
      return;
    }
    case 0x84: {
      uint32_t was = p.word(0x84) >> 18 & 7, cmd = v >> 18 & 7;
      p.words[0x84] = v;
      if (cmd == was) return;
      if (cmd == 2) {
        if (p.own) p.own->flush();
        for (int k = 0; p.pm && k < p.pm->nr_ports(); ++k)
          if (SataDrive* d = p.pm->drive(k)) d->flush();
        p.powered = false;
        link_update(i, false, true);
      } else if (cmd == 4) {
        p.powered = true;
        link_update(i, false, true);
      }
      return;
    }
    case 0x8C:
      if (i == 0) mdio_write(v);
      return;
    case 0x88:
      p.words[off] = v;
      update_irq();
      return;
    default: p.words[off] = v; return;
  }
}

void SataController::mdio_write(uint32_t v) {
  uint32_t reg = v & 0x1F, data = v >> 16;
  if (v & 0x2000) {
    if (reg == 7) phy_select_ = data & 2 ? 1 : 0;
    else phy_[phy_select_][reg] = static_cast<uint16_t>(data);
    mdio_ = 0x8000;
  } else if (v & 0x4000) {
    uint32_t value = reg == 7 ? (1u << phy_select_) | 0x8000 : phy_[phy_select_][reg];
    mdio_ = value << 16 | 0x8000;
  }
}

uint32_t SataController::read(uint32_t offset, int width) {
  if (bar_ != kWindowBase || offset >= kPorts * 0x100u) return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  uint32_t off = offset & 0xFF;
  if (offset == 0x8C) return dead_phy ? 0 : mdio_;
  uint32_t v = read_port(*ports_[offset >> 8], off == 0x32 ? 0x32 : off & ~3u, width);
  if (off != 0x32 && (off & 3)) v >>= 8 * (off & 3);
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void SataController::write(uint32_t offset, int width, uint32_t value) {
  if (bar_ != kWindowBase || offset >= kPorts * 0x100u) return;
  uint32_t off = offset & 0xFF;
  write_port(static_cast<int>(offset >> 8), off == 0x32 ? 0x32 : off & ~3u, width, value);
}

}  // namespace sim
