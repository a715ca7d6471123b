// Writes a plain flash image (such as ubinize's output) into the NAND
// model's image file as the SoC controller programs it: page by page
// through the controller's registers, with its ECC in the spare bytes,
// erased pages left erased, and bad blocks skipped (the data moves to the
// next good block, as flashers do). With --check it reads the image back
// through the controller and compares.
//
//   zelvo-nand-image [--board FILE] [--check] IMAGE PLAIN [OFFSET]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_config.h"
#include "devices/nand_controller.h"

namespace {

using sim::NandController;

struct Programmer {
  sim::NandHostInterface host;
  NandController nand;
  uint32_t bus_base;

  explicit Programmer(const sim::NandConfig& c)
      : nand(c, host), bus_base(c.size() <= 0x10000000u ? static_cast<uint32_t>(0x20000000u - c.size()) : 0) {}

  void command(uint8_t code, uint64_t offset) {
    nand.write(NandController::kAddress, 4, static_cast<uint32_t>(offset) ^ bus_base);
    nand.write(NandController::kExtAddress, 4, static_cast<uint32_t>(offset >> 32));
    nand.write(NandController::kCommand, 4, static_cast<uint32_t>(code) << 24);
  }
  bool failed() { return nand.read(NandController::kStatus, 4) & NandController::kFailed; }

  bool factory_bad(uint64_t block_offset) {
    command(0x02, block_offset);
    return nand.read(NandController::kSpareRead, 4) >> 24 != 0xff;
  }
  bool erase(uint64_t offset) {
    command(0x08, offset);
    return !failed();
  }
  bool program_sector(uint64_t offset, const uint8_t* data) {
    for (uint32_t i = 0; i < 128; ++i) {
      uint32_t w;
      std::memcpy(&w, data + 4 * i, 4);
      nand.write(NandController::kCache + 4 * i, 4, w);
    }
    for (uint32_t w = 0; w < 4; ++w) nand.write(NandController::kSpareWrite + 4 * w, 4, 0xffffffffu);
    command(0x04, offset);
    return !failed();
  }
  // The sector as the driver would get it; false when it does not read back clean.
  bool read_sector(uint64_t offset, uint8_t* data) {
    host.write(0x08, 4, 0xffffffffu);
    command(0x01, offset);
    for (uint32_t i = 0; i < 128; ++i) {
      uint32_t w = nand.read(NandController::kCache + 4 * i, 4);
      std::memcpy(data + 4 * i, &w, 4);
    }
    return !(host.status() & sim::NandHostInterface::kUncorrectable);
  }
};

bool all_ones(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0xff) return false;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: zelvo-nand-image [--board FILE] [--check] IMAGE PLAIN [OFFSET]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardConfig board = sim::BoardConfig::standard();
  bool check = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--board" && i + 1 < argc) {
      std::string error;
      if (!sim::BoardConfig::load(argv[++i], board, error)) {
        std::fprintf(stderr, "zelvo-nand-image: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--check") {
      check = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2 || args.size() > 3) return usage();
  sim::NandConfig config = board.nand;
  config.image = args[0];
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zelvo-nand-image: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::vector<uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t offset = args.size() == 3 ? std::stoull(args[2], nullptr, 0) : 0;
  const uint32_t block = config.block_size, page = config.page_size;
  plain.resize((plain.size() + block - 1) / block * block, 0xff);
  if (offset % block || offset + plain.size() > config.size()) {
    std::fprintf(stderr, "zelvo-nand-image: the image does not fit at %#llx\n", static_cast<unsigned long long>(offset));
    return 1;
  }
  Programmer p(config);
  uint64_t at = offset;
  for (size_t b = 0; b < plain.size(); b += block, at += block) {
    while (at < config.size() && p.factory_bad(at)) at += block;
    if (at + block > config.size()) {
      std::fprintf(stderr, "zelvo-nand-image: too many bad blocks\n");
      return 1;
    }
    for (uint32_t s = 0; s < block; s += 512) {
      const uint8_t* src = plain.data() + b + s;
      if (check) {
        uint8_t got[512];
        bool clean = p.read_sector(at + s, got);
        bool erased_ok = all_ones(src, 512) && all_ones(got, 512);
        if ((!clean && !erased_ok) || std::memcmp(got, src, 512) != 0) {
          std::fprintf(stderr, "zelvo-nand-image: mismatch at %#llx\n", static_cast<unsigned long long>(at + s));
          return 1;
        }
        continue;
      }
      if (s == 0 && !p.erase(at)) {
        std::fprintf(stderr, "zelvo-nand-image: erase failed at %#llx\n", static_cast<unsigned long long>(at));
        return 1;
      }
      // Pages that hold nothing stay erased, so that they read as erased.
      if (s % page == 0 && all_ones(src, page)) {
        s += page - 512;
        continue;
      }
      if (!p.program_sector(at + s, src)) {
        std::fprintf(stderr, "zelvo-nand-image: program failed at %#llx\n", static_cast<unsigned long long>(at + s));
        return 1;
      }
    }
  }
  return 0;
}
