#include "nand_array.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

NandArray::NandArray(const NandConfig& config) : config_(config) {
  if (config_.image.empty()) {
    char path[] = "/tmp/zelvo-nand-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) unlink(path);
  } else {
    fd_ = open(config_.image.c_str(), O_RDWR | O_CREAT, 0644);
  }
  if (fd_ < 0) throw std::runtime_error("cannot open the NAND image " + config_.image);
  off_t size = static_cast<off_t>(config_.pages() * raw_page_size());
  if (ftruncate(fd_, size) != 0) throw std::runtime_error("cannot size the NAND image");
  reads_.assign(config_.flips.size(), 0);
  flip_applied_.assign(config_.flips.size(), false);
  for (uint32_t b : config_.bad_blocks) mark_factory_bad(b);
  for (size_t i = 0; i < config_.flips.size(); ++i) {
    const NandFlip& f = config_.flips[i];
    if (f.after_reads == 0 && f.page < config_.pages() && f.byte < raw_page_size()) {
      uint8_t byte;
      load(f.page, f.byte, &byte, 1);
      byte ^= static_cast<uint8_t>(1u << f.bit);
      store(f.page, f.byte, &byte, 1);
      flip_applied_[i] = true;
    }
  }
}

NandArray::~NandArray() {
  if (fd_ >= 0) close(fd_);
}

void NandArray::load(uint64_t page, uint32_t offset, uint8_t* out, uint32_t length) {
  off_t at = static_cast<off_t>(page * raw_page_size() + offset);
  ssize_t got = pread(fd_, out, length, at);
  if (got < 0) got = 0;
  std::memset(out + got, 0, length - static_cast<size_t>(got));
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

void NandArray::store(uint64_t page, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  std::vector<uint8_t> inverted(length);
  for (uint32_t i = 0; i < length; ++i) inverted[i] = static_cast<uint8_t>(~bytes[i]);
  off_t at = static_cast<off_t>(page * raw_page_size() + offset);
  if (pwrite(fd_, inverted.data(), length, at) != static_cast<ssize_t>(length))
    throw std::runtime_error("cannot write the NAND image");
}

void NandArray::mark_factory_bad(uint32_t block) {
  if (block >= config_.blocks()) return;
  const uint8_t zero = 0;
  uint64_t first = static_cast<uint64_t>(block) * config_.pages_per_block();
  for (uint64_t p = first; p < first + 2 && p < first + config_.pages_per_block(); ++p) {
    uint32_t marker = config_.page_size + (config_.page_size == 512 ? 5 : 0);
    store(p, marker, &zero, 1);
  }
}

void NandArray::flip(uint64_t page, uint32_t byte, uint32_t bit) {
  if (page >= config_.pages() || byte >= raw_page_size() || bit > 7) return;
  uint8_t b;
  load(page, byte, &b, 1);
  b ^= static_cast<uint8_t>(1u << bit);
  store(page, byte, &b, 1);
}

void NandArray::read_page(uint64_t page, uint8_t* out) {
  for (size_t i = 0; i < config_.flips.size(); ++i) {
    const NandFlip& f = config_.flips[i];
    if (flip_applied_[i] || f.page != page || f.byte >= raw_page_size()) continue;
    if (++reads_[i] < f.after_reads) continue;
    uint8_t byte;
    load(f.page, f.byte, &byte, 1);
    byte ^= static_cast<uint8_t>(1u << f.bit);
    store(f.page, f.byte, &byte, 1);
    flip_applied_[i] = true;
  }
  load(page, 0, out, raw_page_size());
}

bool NandArray::failing(const std::vector<uint32_t>& blocks, uint64_t block) const {
  for (uint32_t b : blocks)
    if (b == block) return true;
  return false;
}

bool NandArray::cut_now() {
  if (!powered_) return false;
  ++operations_;
  return config_.power_cut != 0 && operations_ == config_.power_cut;
}

bool NandArray::program(uint64_t page, uint32_t offset, const uint8_t* bytes, uint32_t length, uint32_t cut_keep) {
  if (page >= config_.pages() || offset + length > raw_page_size()) return false;
  if (!powered_) return true;  // the controller sees nothing wrong; the cells keep nothing
  bool cut = cut_now();
  if (failing(config_.program_fail, page / config_.pages_per_block())) return false;
  std::vector<uint8_t> cells(length);
  load(page, offset, cells.data(), length);
  uint32_t done = !cut ? length : cut_keep < length ? cut_keep : length / 2;
  for (uint32_t i = 0; i < done; ++i) cells[i] &= bytes[i];
  store(page, offset, cells.data(), length);
  if (cut) {
    powered_ = false;
    if (power_cut_) power_cut_();
  }
  return true;
}

bool NandArray::erase(uint32_t block) {
  if (block >= config_.blocks()) return false;
  if (!powered_) return true;
  bool cut = cut_now();
  if (failing(config_.erase_fail, block)) return false;
  uint64_t first = static_cast<uint64_t>(block) * config_.pages_per_block();
  uint32_t pages = cut ? config_.pages_per_block() / 2 : config_.pages_per_block();
  // A hole reads as erased cells; the partial file blocks at its edges are zeroed.
  off_t at = static_cast<off_t>(first * raw_page_size());
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(pages) * raw_page_size()) != 0) {
    std::vector<uint8_t> erased(raw_page_size(), 0xFF);
    for (uint64_t p = first; p < first + pages; ++p) store(p, 0, erased.data(), raw_page_size());
  }
  for (size_t i = 0; i < config_.flips.size(); ++i)
    if (config_.flips[i].page >= first && config_.flips[i].page < first + pages) {
      flip_applied_[i] = false;  // the cell keeps its weakness
      reads_[i] = 0;
    }
  if (cut) {
    powered_ = false;
    if (power_cut_) power_cut_();
  }
  return true;
}

}  // namespace sim
