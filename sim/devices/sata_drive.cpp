// A SATA disk: its medium in an image file (or memory), a volatile write
// cache that reaches the medium on flush, FUA and controlled power-off, and
// the IDENTIFY data it reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "sata_controller.h"

namespace sim {

SataDrive::~SataDrive() {
  if (fd_ >= 0) {
    flush();
    ::close(fd_);
  }
}

bool SataDrive::open(const SataDriveConfig& config, std::string& error) {
  config_ = config;
  sectors_ = config.sectors;
  if (!config.image.empty()) {
    fd_ = ::open(config.image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      error = "cannot open sata image " + config.image;
      return false;
    }
    if (!sectors_) sectors_ = static_cast<uint64_t>(st.st_size) / sector_bytes();
  } else {
    // A sparse scratch file, so that even a drive of 2^28 sectors and more
    // costs only what is written.
    if (!sectors_) sectors_ = 8192;
    char path[] = "/tmp/zelvo-sata-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0 || unlink(path) != 0 || ftruncate(fd_, static_cast<off_t>(sectors_ * sector_bytes())) != 0) {
      error = "cannot make a scratch sata image";
      return false;
    }
  }
  if (!sectors_ || sectors_ >= (config.lba48 ? 1ull << 48 : 1ull << 28)) {
    error = "sata drive capacity out of range";
    return false;
  }
  if (config.visible > sectors_) {
    error = "sata drive shows more sectors than it has";
    return false;
  }
  // A protected area hides the sectors past the visible ones.
  max_lba_ = (config.visible ? config.visible : sectors_) - 1;
  return true;
}

void SataDrive::read_medium(uint64_t lba, uint8_t* buf) {
  if (lba >= sectors_) {
    memset(buf, 0, sector_bytes());
    return;
  }
  ssize_t n = pread(fd_, buf, sector_bytes(), static_cast<off_t>(lba * sector_bytes()));
  if (n < static_cast<ssize_t>(sector_bytes())) memset(buf + (n > 0 ? n : 0), 0, sector_bytes() - (n > 0 ? n : 0));
}

void SataDrive::read_sector(uint64_t lba, uint8_t* buf) { read_sectors(lba, 1, buf); }

void SataDrive::write_sector(uint64_t lba, const uint8_t* buf, bool fua) { write_sectors(lba, 1, buf, fua); }

// The cache holds runs of sectors keyed by their first sector, none
// overlapping another; this takes sectors [from, to) out of it.
void SataDrive::uncache(uint64_t from, uint64_t to) {
  auto it = cache_.lower_bound(from);
  if (it != cache_.begin()) {
    auto prev = std::prev(it);
    uint64_t start = prev->first, end = start + prev->second.size() / sector_bytes();
    if (end > from) {
      std::vector<uint8_t>& run = prev->second;
      if (end > to) cache_[to].assign(run.begin() + (to - start) * sector_bytes(), run.end());
      cached_ -= std::min(end, to) - from;
      run.resize((from - start) * sector_bytes());
      it = cache_.lower_bound(from);
    }
  }
  while (it != cache_.end() && it->first < to) {
    uint64_t start = it->first, end = start + it->second.size() / sector_bytes();
    if (end > to) {
      cache_[to].assign(it->second.begin() + (to - start) * sector_bytes(), it->second.end());
      cached_ -= to - start;
    } else {
      cached_ -= end - start;
    }
    it = cache_.erase(it);
  }
}

void SataDrive::read_sectors(uint64_t lba, uint32_t count, uint8_t* buf) {
  if (!count) return;  // a read of no blocks may come with no buffer at all
  uint64_t inside = lba < sectors_ ? std::min<uint64_t>(count, sectors_ - lba) : 0;
  if (inside) {
    size_t len = size_t(inside) * sector_bytes();
    ssize_t n = pread(fd_, buf, len, static_cast<off_t>(lba * sector_bytes()));
    if (n < static_cast<ssize_t>(len)) memset(buf + (n > 0 ? n : 0), 0, len - size_t(n > 0 ? n : 0));
  }
  memset(buf + inside * sector_bytes(), 0, size_t(count - inside) * sector_bytes());
  // Cached sectors are newer than the medium.
  uint64_t end = lba + count;
  auto it = cache_.lower_bound(lba);
  if (it != cache_.begin()) --it;
  for (; it != cache_.end() && it->first < end; ++it) {
    uint64_t start = std::max(it->first, lba), stop = std::min(it->first + it->second.size() / sector_bytes(), end);
    if (start < stop)
      memcpy(buf + (start - lba) * sector_bytes(), it->second.data() + (start - it->first) * sector_bytes(),
             size_t(stop - start) * sector_bytes());
  }
}

void SataDrive::write_sectors(uint64_t lba, uint32_t count, const uint8_t* buf, bool fua) {
  uint64_t inside = lba < sectors_ ? std::min<uint64_t>(count, sectors_ - lba) : 0;
  if (!inside) return;
  uncache(lba, lba + inside);
  size_t len = size_t(inside) * sector_bytes();
  if (write_cache && !fua) {
    std::vector<uint8_t>& run = cache_[lba];
    if (!spare_.empty()) {
      run = std::move(spare_.back());
      spare_.pop_back();
    }
    run.assign(buf, buf + len);
    cached_ += inside;
    // A full cache is written back, as a drive's is; what stays volatile
    // is at most the cache's size.
    if (cached_ > kCacheSectors) write_back();
    return;
  }
  if (pwrite(fd_, buf, len, static_cast<off_t>(lba * sector_bytes())) != static_cast<ssize_t>(len)) return;
}

void SataDrive::write_back() {
  auto pending = std::move(cache_);
  cache_.clear();
  cached_ = 0;
  bool ok = true;
  for (auto& [lba, data] : pending) {
    ok = ok && pwrite(fd_, data.data(), data.size(), static_cast<off_t>(lba * sector_bytes())) ==
                   static_cast<ssize_t>(data.size());
    // Buffers are kept for the next runs: fresh memory costs a fault a page.
    if (spare_.size() < kSpareRuns) spare_.push_back(std::move(data));
  }
}

void SataDrive::flush() {
  write_back();
  if (fd_ >= 0) fdatasync(fd_);
}

void SataDrive::trim(const uint8_t* ranges, uint32_t blocks) {
  const std::vector<uint8_t> zeros(sector_bytes(), 0);
  for (uint32_t i = 0; i < blocks * kSector / 8; ++i) {
    uint64_t e = 0;
    for (int b = 7; b >= 0; --b) e = e << 8 | ranges[8 * i + b];
    uint64_t lba = e & 0xFFFFFFFFFFFFull, count = e >> 48;
    for (uint64_t s = 0; s < count && lba + s < sectors_; ++s) write_sectors(lba + s, 1, zeros.data(), true);
  }
}

void SataDrive::drop_cache() {
  cache_.clear();
  cached_ = 0;
}

// IDENTIFY strings: two characters a word, the first in the high byte,
// blank padded.
void put_identify_string(uint16_t* id, int word, int words, const std::string& s) {
  for (int i = 0; i < words; ++i) {
    size_t a = 2 * i, b = 2 * i + 1;
    uint8_t hi = a < s.size() ? static_cast<uint8_t>(s[a]) : ' ';
    uint8_t lo = b < s.size() ? static_cast<uint8_t>(s[b]) : ' ';
    id[word + i] = static_cast<uint16_t>(hi << 8 | lo);
  }
}

void SataDrive::identify(uint8_t* out) const {
  if (!identify_override.empty()) {
    std::memcpy(out, identify_override.data(), kSector);
    return;
  }
  uint16_t id[256] = {};
  uint64_t n = max_lba_ + 1;
  id[0] = 0x0040;  // fixed ATA device
  id[1] = 16383;
  id[3] = 16;
  id[6] = 63;
  put_identify_string(id, 10, 10, config_.serial);
  put_identify_string(id, 23, 4, config_.firmware);
  put_identify_string(id, 27, 20, config_.model);
  id[47] = 0x8010;  // READ/WRITE MULTIPLE up to 16 sectors
  id[49] = 0x0300;  // LBA and DMA
  id[53] = 0x0006;  // words 64-70 and 88 valid
  id[54] = 16383;
  id[55] = 16;
  id[56] = 63;
  id[59] = multiple ? static_cast<uint16_t>(0x100 | multiple) : 0;
  uint32_t lba28 = n >= (1u << 28) ? 0x0FFFFFFF : static_cast<uint32_t>(n);
  id[60] = static_cast<uint16_t>(lba28);
  id[61] = static_cast<uint16_t>(lba28 >> 16);
  id[63] = 0x0007;  // MWDMA 0-2
  id[64] = 0x0003;  // PIO 3-4
  id[65] = id[66] = id[67] = id[68] = 120;
  id[76] = config_.max_gbps == 3 ? 0x0006 : 0x0002;  // SATA speeds
  if (config_.ncq_depth) {
    id[75] = static_cast<uint16_t>(config_.ncq_depth - 1);
    id[76] |= 0x0100;  // queued commands
  }
  if (config_.hipm) id[76] |= 0x0200;
  if (config_.dipm) {
    id[78] = 0x0008;  // device-initiated power management supported
    id[79] = dipm_enabled ? 0x0008 : 0;
  }
  id[80] = 0x01F0;  // ATA-4 to ATA-8
  id[81] = 0;
  id[82] = static_cast<uint16_t>(0x0001 | 0x0020 | 0x0040 | 0x0400);
  id[83] = static_cast<uint16_t>(0x4000 | 0x1000 | 0x2000 | (config_.lba48 ? 0x0400 : 0));
  id[84] = static_cast<uint16_t>(0x4000 | (config_.lba48 ? 0x0040 : 0));  // FUA
  id[85] = static_cast<uint16_t>(id[82] & ~(0x0400 | 0x0020));  // HPA and write cache: as they stand
  if (write_cache) id[85] |= 0x0020;
  if (max_lba_ + 1 < sectors_) id[85] |= 0x0400;  // a protected area is set
  id[86] = id[83];
  id[87] = id[84];
  uint32_t udma = config_.udma & 0x7F;
  uint32_t selected = 0;
  if (xfer_mode >= 0x40 && xfer_mode < 0x48) selected = 1u << (xfer_mode - 0x40);
  id[88] = static_cast<uint16_t>(udma | selected << 8);
  id[105] = 1;      // DATA SET MANAGEMENT: one block of ranges
  id[69] = 0x4020;   // trimmed sectors read back as zeros, always
  id[169] = 0x0001;  // trim supported
  id[93] = 0;  // no cable report: a SATA drive
  if (config_.lba48) {
    for (int i = 0; i < 4; ++i) id[100 + i] = static_cast<uint16_t>(n >> (16 * i));
  }
  // Sector sizes: logical in words 117-118 (in 16-bit words), the
  // logical sectors per physical one as a power of two, and where LBA 0
  // sits in its physical sector (word 209).
  uint32_t per_physical = config_.physical_sector / config_.logical_sector;
  if (config_.logical_sector != kSector || per_physical > 1) {
    id[106] = 0x4000;
    if (per_physical > 1) id[106] |= static_cast<uint16_t>(0x2000 | __builtin_ctz(per_physical));
    if (config_.logical_sector != kSector) {
      id[106] |= 0x1000;
      id[117] = static_cast<uint16_t>(config_.logical_sector / 2);
      id[118] = static_cast<uint16_t>(config_.logical_sector / 2 >> 16);
    }
  }
  if (config_.align_offset) id[209] = static_cast<uint16_t>(0x4000 | config_.align_offset);
  id[222] = 0x101F;  // serial transport
  // Integrity word: signature 0xA5 and a checksum that makes the bytes sum to 0.
  id[255] = 0x00A5;
  uint8_t sum = 0;
  for (int i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (id[i] & 0xFF) + (id[i] >> 8));
  sum = static_cast<uint8_t>(sum + 0xA5);
  id[255] = static_cast<uint16_t>(static_cast<uint8_t>(-sum) << 8 | 0xA5);
  for (int i = 0; i < 256; ++i) {
    out[2 * i] = static_cast<uint8_t>(id[i]);
    out[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
  }
}

}  // namespace sim
