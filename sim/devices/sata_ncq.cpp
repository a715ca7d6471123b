// Queued reads and writes (READ/WRITE FPDMA QUEUED) on the SATA
// controller model. The drive accepts a queued command at once: the tag
// (count register bits 7-3) joins SActive, the sector count comes from the
// feature registers, and the bus master's PRD table at the time of issue
// is taken along, so that the host may build the next command's table in
// the same place. The queue then runs in order, unless the drive holds it
// (ncq_hold); every command that finishes leaves SActive, and the bus
// master's interrupt bit reports each batch. A failing command stops the
// queue: status ERR, the failed and the unrun commands stay in SActive,
// and nothing more is accepted until the NCQ error log has been read.
#include <algorithm>
#include <cstring>

#include "board.h"
#include "memory.h"
#include "sata_port.h"

namespace sim {

namespace {

constexpr uint8_t ER_ICRC = 0x80;

void put_lba(uint8_t* at, uint64_t lba) {
  for (int i = 0; i < 3; ++i) {
    at[i] = static_cast<uint8_t>(lba >> (8 * i));
    at[4 + i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
  }
}

}  // namespace

void SataController::queue_command(Port& p, bool write, uint64_t lba) {
  SataDrive& d = *p.drive;
  uint32_t tag = p.nsect.cur >> 3;
  uint32_t count = p.feature.read() ? p.feature.read() : 65536;
  // A tag in use, one beyond the drive's depth or a queue stopped by an
  // error: the command is refused.
  if (p.ncq_failed || tag >= d.config().ncq_depth || (p.sactive & (1u << tag))) return complete(p, ER_ABRT);
  if (lba + count > d.max_lba_ + 1) return complete(p, ER_IDNF);
  Port::Queued q{tag, lba, count, write, (p.device & 0x80) != 0, prd_table(p, uint64_t(count) * d.sector_bytes())};
  p.queue.push_back(std::move(q));
  p.sactive |= 1u << tag;
  ++d.dma_transfers;
  if (p.queue.back().fua) d.fua_writes++;
  // Accepted: the taskfile is free for the next command.
  p.status = ST_DRDY | 0x10;
  p.error = 0;
  run_queue(p);
}

void SataController::service_queue(int port) {
  if (port >= 0 && port < kPorts) run_queue(*ports_[port]);
}

void SataController::run_queue(Port& p) {
  if (!p.drive || p.queue.empty() || p.drive->config().ncq_hold) return;
  SataDriveConfig& cfg = p.drive->config();
  std::vector<Port::Queued> queue;
  queue.swap(p.queue);
  for (const Port::Queued& q : queue) {
    if (cfg.ncq_error_lba >= q.lba && cfg.ncq_error_lba < q.lba + q.count) {
      uint64_t at = cfg.ncq_error_lba;
      cfg.ncq_error_lba = ~0ull;
      return fail_queue(p, q.tag, ER_ICRC | ER_ABRT, at);
    }
    if (!q.write && cfg.unc_lba >= q.lba && cfg.unc_lba < q.lba + q.count) {
      // The good sectors before the bad one still arrive.
      run_queued(p, q.segs, q.lba, static_cast<uint32_t>(cfg.unc_lba - q.lba), false, false);
      return fail_queue(p, q.tag, ER_UNC, cfg.unc_lba);
    }
    if (!run_queued(p, q.segs, q.lba, q.count, q.write, q.fua)) return fail_queue(p, q.tag, ER_ABRT, q.lba);
    p.sactive &= ~(1u << q.tag);
  }
  p.intrq = true;
  p.bm_status |= BM_INTR;
  update_irq();
}

// Moves one queued command's sectors between its PRD table and the drive;
// false when the table does not cover them.
bool SataController::run_queued(Port& p, const std::vector<Seg>& segs, uint64_t lba, uint32_t count, bool write,
                                bool fua) {
  uint32_t sector = p.drive->sector_bytes();
  std::vector<uint8_t> data(size_t(count) * sector);
  if (!write) p.drive->read_sectors(lba, count, data.data());
  size_t moved = 0;
  for (const Seg& sg : segs) {
    if (moved == data.size()) break;
    size_t n = std::min<size_t>(sg.len, data.size() - moved);
    uint8_t* mem = board_.ram().phys(sg.addr, static_cast<uint32_t>(n));
    if (!mem) break;
    if (write) memcpy(data.data() + moved, mem, n);
    else {
      memcpy(mem, data.data() + moved, n);
      board_.note_store(sg.addr, static_cast<uint32_t>(n));
    }
    moved += n;
  }
  if (write) p.drive->write_sectors(lba, static_cast<uint32_t>(moved / sector), data.data(), fua);
  return moved == data.size();
}

// The queue stops at a failed command: the drive reports the error and
// keeps the tags it did not finish until the host reads the error log.
void SataController::fail_queue(Port& p, uint32_t tag, uint8_t error, uint64_t lba) {
  p.queue.clear();
  p.ncq_failed = true;
  uint8_t* log = p.ncq_log;
  memset(log, 0, sizeof p.ncq_log);
  log[0] = static_cast<uint8_t>(tag);
  log[2] = ST_DRDY | ST_ERR;
  log[3] = error;
  put_lba(log + 4, lba);
  log[7] = 0x40;
  log[12] = 1;
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + log[i]);
  log[511] = static_cast<uint8_t>(-sum);
  p.error = ER_ABRT;
  p.status = ST_DRDY | 0x10 | ST_ERR;
  p.intrq = true;
  p.bm_status |= BM_INTR;
  update_irq();
}

// Reading the log ends the error: the unfinished commands are gone.
void SataController::read_ncq_log(Port& p) {
  p.buf.assign(p.ncq_log, p.ncq_log + sizeof p.ncq_log);
  p.ncq_failed = false;
  p.sactive = 0;
  pio_in_sector(p);
}

}  // namespace sim
