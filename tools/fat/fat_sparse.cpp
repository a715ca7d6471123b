// Packs a disk image into the sparse form the FAT tests embed (only the
// 4 KiB chunks that hold anything but zeroes), and unpacks a sparse image
// a test saved back into a plain one for fsck.fat and mtools.
//   fat_sparse pack IMAGE OUT
//   fat_sparse unpack SPARSE OUT
// Format, little-endian: "ZSPF", total size (u32), chunk count (u32), then
// per chunk its index (u32) and 4096 bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t chunk = 4096;

bool read_file(const char* name, std::vector<unsigned char>& out) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

void put32(std::vector<unsigned char>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

uint32_t get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool write_file(const char* name, const std::vector<unsigned char>& data) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

int pack(const char* in, const char* out) {
  std::vector<unsigned char> img;
  if (!read_file(in, img) || img.size() % chunk) return 1;
  std::vector<unsigned char> res = {'Z', 'S', 'P', 'F'};
  put32(res, static_cast<uint32_t>(img.size()));
  std::vector<uint32_t> used;
  static const unsigned char zero[chunk] = {};
  for (uint32_t i = 0; i < img.size() / chunk; ++i)
    if (std::memcmp(img.data() + i * chunk, zero, chunk)) used.push_back(i);
  put32(res, static_cast<uint32_t>(used.size()));
  for (uint32_t i : used) {
    put32(res, i);
    res.insert(res.end(), img.begin() + i * chunk, img.begin() + (i + 1) * chunk);
  }
  return write_file(out, res) ? 0 : 1;
}

int unpack(const char* in, const char* out) {
  std::vector<unsigned char> sp;
  if (!read_file(in, sp) || sp.size() < 12 || std::memcmp(sp.data(), "ZSPF", 4)) return 1;
  std::vector<unsigned char> img(get32(sp.data() + 4));
  uint32_t count = get32(sp.data() + 8);
  size_t at = 12;
  for (uint32_t n = 0; n < count; ++n) {
    if (at + 4 + chunk > sp.size()) return 1;
    uint32_t i = get32(sp.data() + at);
    if (static_cast<size_t>(i + 1) * chunk > img.size()) return 1;
    std::memcpy(img.data() + static_cast<size_t>(i) * chunk, sp.data() + at + 4, chunk);
    at += 4 + chunk;
  }
  return write_file(out, img) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "pack")) return pack(argv[2], argv[3]);
  if (argc == 4 && !std::strcmp(argv[1], "unpack")) return unpack(argv[2], argv[3]);
  std::fprintf(stderr, "usage: fat_sparse pack|unpack IN OUT\n");
  return 2;
}
