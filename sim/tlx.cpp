#include "tlx.h"

#include <cstring>

namespace sim {

// The block as 15 little-endian 64-bit words (the host is little-endian too).
struct Tlx::Block {
  uint64_t command, status, handle, flags, param_size;
  uint64_t params[10];
};
static_assert(sizeof(uint64_t[15]) == Tlx::kBlockSize);

namespace {

enum Command : uint64_t {
  kGetFwInfo = 0,
  kExit = 1,
  kCpuCtl = 3,
  kGetTicks = 4,
  kEnumMem = 5,
  kFlushCache = 6,
  kGetStdHandle = 9,
  kOpen = 11,
  kInpStat = 12,
  kReadBlk = 13,
  kWriteBlk = 14,
  kIoctl = 15,
  kClose = 16,
  kGetDevInfo = 17,
  kEnumEnv = 21,
  kGetEnv = 22,
  kSetEnv = 23,
};

// A 64-bit address word is valid when it is the sign extension of a 32-bit
// kernel address, as the kernel's binding writes it.
bool is_address(uint64_t word) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) == word;
}

}  // namespace

Tlx::Tlx(std::vector<std::pair<std::string, std::string>> env, uint64_t dram_bytes, Host host)
    : env_(std::move(env)), dram_bytes_(dram_bytes), host_(std::move(host)) {}

int64_t Tlx::call(uint32_t handle, uint32_t block_kaddr) {
  uint8_t* raw = host_.memory(block_kaddr, kBlockSize);
  if (!raw) return kBadAddress;
  Block b;
  std::memcpy(&b, raw, sizeof(b));
  commands_.push_back(b.command);
  int64_t status = handle == kHandle ? dispatch(b) : kBadHandle;
  if (forced_status_) {
    status = *forced_status_;
    forced_status_.reset();
  }
  b.status = static_cast<uint64_t>(status);
  std::memcpy(raw, &b, sizeof(b));
  std::memcpy(last_block_, &b, sizeof(b));
  if (b.command == kExit && status == 0) host_.exit(static_cast<int32_t>(b.params[0]));
  return status;
}

int64_t Tlx::dispatch(Block& b) {
  switch (b.command) {
    case kGetEnv: return getenv(b);
    case kSetEnv: return setenv(b);
    case kEnumEnv: return enumenv(b);
    case kWriteBlk: return writeblk(b);
    case kReadBlk: return readblk(b);
    case kEnumMem: return enummem(b);
    case kGetStdHandle:
      if (b.flags != 0) return kBadParameter;
      b.handle = kConsoleHandle;
      return 0;
    case kGetTicks:
      b.params[0] = host_.ticks();
      return 0;
    case kInpStat:
      if (b.handle != static_cast<uint64_t>(kConsoleHandle)) return kBadHandle;
      b.params[0] = 0;  // no input waiting
      return 0;
    case kExit:
    case kFlushCache:
    case kClose:
      return 0;
    case kGetFwInfo:
    case kCpuCtl:
    case kOpen:
    case kIoctl:
    case kGetDevInfo:
      return kBadCommand;  // not offered by this firmware
    default:
      return kBadCommand;
  }
}

uint8_t* Tlx::buffer(uint64_t addr, uint64_t len) {
  if (!is_address(addr) || len > 0xffffffffu) return nullptr;
  return host_.memory(static_cast<uint32_t>(addr), len);
}

bool Tlx::read_string(uint64_t addr, uint64_t len, std::string& out) {
  uint8_t* p = buffer(addr, len);
  if (!p) return false;
  out.assign(reinterpret_cast<const char*>(p), len);
  return true;
}

// Stores s and a terminator into a buffer of size bytes; a value that does
// not fit is cut and reported.
int64_t Tlx::put_string(uint64_t addr, uint64_t size, const std::string& s) {
  if (static_cast<int64_t>(size) <= 0) return kBadParameter;
  uint8_t* p = buffer(addr, size);
  if (!p) return kBadAddress;
  size_t n = std::min<uint64_t>(s.size(), size - 1);
  std::memcpy(p, s.data(), n);
  p[n] = 0;
  return n == s.size() ? 0 : kTruncated;
}

int64_t Tlx::getenv(Block& b) {
  std::string name;
  if (!read_string(b.params[1], b.params[2], name)) return kBadAddress;
  for (const auto& [key, value] : env_) {
    if (key == name) return put_string(b.params[3], b.params[4], value);
  }
  return kNotFound;
}

int64_t Tlx::setenv(Block& b) {
  std::string name, value;
  if (!read_string(b.params[1], b.params[2], name) || !read_string(b.params[3], b.params[4], value))
    return kBadAddress;
  for (auto& [key, old] : env_) {
    if (key == name) {
      old = value;
      return 0;
    }
  }
  env_.emplace_back(name, value);
  return 0;
}

int64_t Tlx::enumenv(Block& b) {
  uint64_t index = b.params[0];
  if (index >= env_.size()) return kNotFound;
  int64_t s = put_string(b.params[1], b.params[2], env_[index].first);
  if (s != 0) return s;
  return put_string(b.params[3], b.params[4], env_[index].second);
}

int64_t Tlx::writeblk(Block& b) {
  if (b.handle != static_cast<uint64_t>(kConsoleHandle)) return kBadHandle;
  int64_t len = static_cast<int64_t>(b.params[2]);
  if (len < 0) return kBadParameter;
  std::string text;
  if (!read_string(b.params[1], static_cast<uint64_t>(len), text)) return kBadAddress;
  console_ += text;
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), echo_);
    std::fflush(echo_);
  }
  b.params[3] = static_cast<uint64_t>(len);
  return 0;
}

int64_t Tlx::readblk(Block& b) {
  if (b.handle != static_cast<uint64_t>(kConsoleHandle)) return kBadHandle;
  b.params[3] = 0;  // the console has no input
  return 0;
}

int64_t Tlx::enummem(Block& b) {
  if (b.params[0] != 0) return kNotFound;
  b.params[1] = 1;  // free memory
  b.params[2] = 0;
  b.params[3] = std::min<uint64_t>(dram_bytes_, 0x10000000);
  return 0;
}

}  // namespace sim
