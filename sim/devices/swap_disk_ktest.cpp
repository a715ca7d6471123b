// The kernel tests' swap disk: a byte window on the bus backed by a host
// image file mapped shared, so that host tools see what the kernel wrote,
// with a copy engine that moves whole runs between the image and RAM.
#include <zelvo/swap_ktest_seam.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board.h"

namespace {

class ImageWindow : public sim::Device {
 public:
  explicit ImageWindow(sim::Ram& ram) : ram_(ram) {}

  uint32_t read(uint32_t offset, int width) override {
    if (offset >= ZS_KTEST_SWAPDISK_DMA) return dma_read(offset - ZS_KTEST_SWAPDISK_DMA, width);
    if (!bytes_ || offset + uint64_t(width) > size_) return ~0u;
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(bytes_[offset + i]) << (8 * i);
    return v;
  }
  void write(uint32_t offset, int width, uint32_t value) override {
    if (offset >= ZS_KTEST_SWAPDISK_DMA) return dma_write(offset - ZS_KTEST_SWAPDISK_DMA, width, value);
    if (!bytes_ || offset + uint64_t(width) > size_) return;
    for (int i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  // A fresh zeroed image of size bytes; false on a host failure. The image
  // file is unlinked as soon as it is made and named to host tools through
  // this process's descriptor, so a run that is killed leaves no file behind.
  bool reset(uint32_t size) {
    release();
    if (fd_ < 0) {
      char tmpl[] = "/tmp/zelvo-swapdisk-XXXXXX";
      fd_ = mkstemp(tmpl);
      if (fd_ < 0) return false;
      unlink(tmpl);
      path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    }
    if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, size) != 0) return false;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    bytes_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  void release() {
    if (bytes_) munmap(bytes_, size_);
    bytes_ = nullptr;
    size_ = 0;
  }
  ~ImageWindow() override {
    release();
    if (fd_ >= 0) close(fd_);
  }

  const std::string& path() const { return path_; }
  uint8_t* bytes() { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  // The copy engine's registers, 32-bit only.
  uint32_t dma_read(uint32_t reg, int width) {
    if (width != 4) return ~0u;
    switch (reg) {
      case ZS_KTEST_SWAPDISK_DMA_RAM: return dma_ram_;
      case ZS_KTEST_SWAPDISK_DMA_OFFSET: return dma_offset_;
      case ZS_KTEST_SWAPDISK_DMA_LENGTH: return dma_length_;
      case ZS_KTEST_SWAPDISK_DMA_STATUS: return dma_status_;
      default: return 0;
    }
  }
  void dma_write(uint32_t reg, int width, uint32_t value) {
    if (width != 4) return;
    switch (reg) {
      case ZS_KTEST_SWAPDISK_DMA_RAM: dma_ram_ = value; break;
      case ZS_KTEST_SWAPDISK_DMA_OFFSET: dma_offset_ = value; break;
      case ZS_KTEST_SWAPDISK_DMA_LENGTH: dma_length_ = value; break;
      case ZS_KTEST_SWAPDISK_DMA_COMMAND: dma_status_ = copy(value) ? 0 : 1; break;
      default: break;
    }
  }
  // One copy between the image and RAM; false if any of it falls outside.
  bool copy(uint32_t command) {
    if (!bytes_ || uint64_t(dma_offset_) + dma_length_ > size_) return false;
    uint8_t* ram = ram_.phys(dma_ram_, dma_length_);
    if (!ram) return false;
    if (command == ZS_KTEST_SWAPDISK_DMA_TO_RAM) std::memcpy(ram, bytes_ + dma_offset_, dma_length_);
    else if (command == ZS_KTEST_SWAPDISK_DMA_FROM_RAM) std::memcpy(bytes_ + dma_offset_, ram, dma_length_);
    else return false;
    return true;
  }

  sim::Ram& ram_;
  int fd_ = -1;
  std::string path_;
  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
  uint32_t dma_ram_ = 0, dma_offset_ = 0, dma_length_ = 0, dma_status_ = 0;
};

std::unique_ptr<ImageWindow> g_disk;

// Runs a host command line; its exit status, with its standard output in
// out when given.
int run(const std::string& command, char* out, uint32_t size) {
  // The tools live in the administrator's directories.
  FILE* p = popen(("PATH=\"$PATH:/sbin:/usr/sbin\" " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  uint32_t n = 0;
  char buf[256];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) {
    for (size_t i = 0; i < got && out && n + 1 < size; ++i) out[n++] = buf[i];
  }
  if (out && size) out[n] = 0;
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" int zs_ktest_swapdisk_attach(uint32_t bytes, const char* mkswap_args) {
  if (bytes > ZS_KTEST_SWAPDISK_DMA) return -1;
  if (!g_disk) {
    g_disk = std::make_unique<ImageWindow>(sim::Board::current().ram());
    sim::Board::current().bus().map(ZS_KTEST_SWAPDISK_BASE, ZS_KTEST_SWAPDISK_WINDOW, g_disk.get(),
                                    "ktest swap disk");
  }
  if (!g_disk->reset(bytes)) return -1;
  if (!mkswap_args) return 0;
  // The tool writes through the file; the shared mapping sees its result.
  return run("mkswap " + std::string(mkswap_args) + " " + g_disk->path(), nullptr, 0) == 0 ? 0 : -1;
}

extern "C" int zs_ktest_swapdisk_tool(const char* tool, char* out, uint32_t size) {
  if (!g_disk) return -1;
  msync(g_disk->bytes(), g_disk->size(), MS_SYNC);
  return run(std::string(tool) + " " + g_disk->path(), out, size);
}

extern "C" void zs_ktest_swapdisk_bytes(uint32_t offset, uint8_t* out, uint32_t n) {
  std::memcpy(out, g_disk->bytes() + offset, n);
}

extern "C" void zs_ktest_swapdisk_fill(uint32_t offset, const uint8_t* in, uint32_t n) {
  std::memcpy(g_disk->bytes() + offset, in, n);
}
