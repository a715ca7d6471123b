#include "elf_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachineMips = 8;
constexpr uint32_t kLoad = 1;
constexpr size_t kHeaderSize = 52;
constexpr size_t kPhdrSize = 32;

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool fail(std::string& error, const char* why) {
  error = why;
  return false;
}

}  // namespace

bool load_elf(const std::vector<uint8_t>& f, const std::function<uint8_t*(uint32_t, uint32_t)>& memory,
              ElfImage& out, std::string& error) {
  if (f.size() < kHeaderSize || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) return fail(error, "not an ELF file");
  if (f[4] != 1 || f[5] != 1) return fail(error, "not a 32-bit little-endian ELF file");
  const uint8_t* h = f.data();
  if (u16(h + 16) != kTypeExec) return fail(error, "not an executable");
  if (u16(h + 18) != kMachineMips) return fail(error, "not a MIPS executable");
  uint32_t phoff = u32(h + 28);
  uint16_t phentsize = u16(h + 42), phnum = u16(h + 44);
  if (phnum == 0 || phentsize < kPhdrSize) return fail(error, "no program headers");
  if (uint64_t{phoff} + uint64_t{phnum} * phentsize > f.size()) return fail(error, "program headers outside the file");

  ElfImage img;
  img.entry = u32(h + 24);
  img.low = UINT32_MAX;
  bool any = false;
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = h + phoff + uint64_t{i} * phentsize;
    if (u32(ph) != kLoad) continue;
    uint32_t offset = u32(ph + 4), vaddr = u32(ph + 8), filesz = u32(ph + 16), memsz = u32(ph + 20);
    if (filesz > memsz) return fail(error, "segment larger in the file than in memory");
    if (uint64_t{offset} + filesz > f.size()) return fail(error, "segment outside the file");
    if (uint64_t{vaddr} + memsz > (uint64_t{1} << 32)) return fail(error, "segment beyond the address space");
    if (memsz == 0) continue;
    uint8_t* dst = memory(vaddr, memsz);
    if (!dst) return fail(error, "segment outside the memory given to the program");
    std::memcpy(dst, h + offset, filesz);
    std::memset(dst + filesz, 0, memsz - filesz);
    img.low = std::min(img.low, vaddr);
    img.high = std::max(img.high, vaddr + memsz);
    any = true;
  }
  if (!any) return fail(error, "nothing to load");
  if (img.entry < img.low || img.entry >= img.high) return fail(error, "entry point outside the program");
  out = img;
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open the file");
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace sim
