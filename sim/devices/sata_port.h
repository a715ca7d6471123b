// A port of the SATA controller model: its taskfile, data phase, bus
// master, link registers and queued commands. Private to the model's
// sources.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sata_controller.h"

namespace sim {

namespace sata_regs {

constexpr uint8_t ST_ERR = 0x01, ST_DRQ = 0x08, ST_DRDY = 0x40, ST_BSY = 0x80;
constexpr uint8_t ER_ABRT = 0x04, ER_IDNF = 0x10, ER_UNC = 0x40;
constexpr uint8_t CTL_NIEN = 0x02, CTL_SRST = 0x04;
constexpr uint8_t BM_START = 0x01, BM_TO_MEMORY = 0x08;
constexpr uint8_t BM_ACTIVE = 0x01, BM_ERROR = 0x02, BM_INTR = 0x04;
constexpr uint32_t SERR_PHYRDY_CHG = 0x10000, SERR_DEV_XCHG = 0x4000000;
constexpr int kPio = 0, kMultiple = 1, kDma = 2;

}  // namespace sata_regs

using namespace sata_regs;

struct SataController::Port {
  struct Reg {
    uint8_t cur = 0, prev = 0;
    void write(int width, uint32_t v) {
      if (width == 1) {
        prev = cur;
        cur = static_cast<uint8_t>(v);
      } else {
        cur = static_cast<uint8_t>(v);
        prev = static_cast<uint8_t>(v >> 8);
      }
    }
    // Byte shift/8 of v as the current value, byte shift/8 + 3 as the previous one.
    void set(uint64_t v, int shift) {
      cur = static_cast<uint8_t>(v >> shift);
      prev = static_cast<uint8_t>(v >> (shift + 24));
    }
    uint32_t read() const { return static_cast<uint32_t>(cur | prev << 8); }
  };
  int index = 0;
  Reg feature, nsect, lbal, lbam, lbah;
  uint8_t error = 0, device = 0, status = 0x7F, ctl = 0;
  bool intrq = false;
  bool link = false;
  bool powered = true;
  // The drive commands reach: the one on the port, or the one behind the
  // multiplier's selected port.
  SataDrive* drive = nullptr;
  std::unique_ptr<SataDrive> own;
  std::unique_ptr<SataPortMultiplier> pm;
  uint32_t target = 0;  // selected multiplier port
  uint32_t sntf = 0;    // SNotification
  // Data phase.
  // kPacket takes a command packet in, kAtapiIn hands a packet command's
  // data out in byte-counted DRQ blocks.
  enum Phase { kIdle, kPioIn, kPioOut, kDmaWait, kPacket, kAtapiIn } phase = kIdle;
  std::vector<uint8_t> buf;
  size_t pos = 0;
  uint64_t lba = 0;
  uint32_t left = 0, block = 1;  // sectors left, sectors per DRQ block
  uint32_t sector = 512;  // bytes a sector of this transfer holds
  bool write = false, fua = false;
  bool trim = false;  // the data written are DATA SET MANAGEMENT ranges
  // Packet commands: data by DMA, the host's byte count limit per DRQ
  // block, and where the current block ends in buf.
  bool packet_dma = false;
  uint32_t byte_limit = 0;
  size_t chunk_end = 0;
  // Bus master.
  uint8_t bm_cmd = 0, bm_status = 0;
  uint32_t prd = 0;
  // Queued (FPDMA) commands the drive accepted and has not finished, with
  // the PRD table each brought; SActive's bits; and what the NCQ error
  // log (READ LOG EXT page 10h) reports until it is read.
  struct Queued {
    uint32_t tag;
    uint64_t lba;
    uint32_t count;
    bool write, fua;
    std::vector<Seg> segs;
  };
  std::vector<Queued> queue;
  uint32_t sactive = 0;
  bool ncq_failed = false;
  uint8_t ncq_log[512] = {};
  // SCRs and the plain words (0x80, 0x84, 0x88, 0xB0, 0xE0, 0xF0).
  uint32_t sstatus = 0, serror = 0, scontrol = 0;
  // SStatus reads seen on a flaky 3 Gb/s link (DET alternates with them).
  uint32_t flaky_reads = 0;
  std::map<uint32_t, uint32_t> words;

  uint32_t word(uint32_t off) const {
    auto it = words.find(off);
    return it == words.end() ? 0 : it->second;
  }
};

}  // namespace sim
