// C programs compiled by clang for mipsel run in the interpreter and must
// print what the same programs print when compiled for the host.
#include <gtest/gtest.h>

#include <string>

#include "user_runner.h"

namespace {

std::string host_output;

}  // namespace

extern "C" {
void rt_write(const char* s, unsigned len) { host_output.append(s, len); }
void rt_exit(int) { std::abort(); }
int user_arith_main(void);
int user_div64_main(void);
int user_recursion_main(void);
int user_strings_main(void);
int user_sort_main(void);
}

namespace sim {
namespace {

struct Program {
  const char* name;
  int (*host_main)(void);
};

class UserProgram : public ::testing::TestWithParam<Program> {};

TEST_P(UserProgram, PrintsWhatTheHostComputes) {
  const Program& p = GetParam();
  host_output.clear();
  int host_status = p.host_main();

  UserRunner runner;
  std::string error;
  ASSERT_TRUE(runner.load(std::string(ZELVO_USER_PROGRAMS_DIR) + "/" + p.name + ".elf", error)) << error;
  UserRunner::Result r = runner.run(200'000'000);
  ASSERT_TRUE(r.exited) << "stopped on exception " << int(r.exception) << " at pc "
                        << std::hex << runner.cpu().cp0.at(kCp0Epc, 0);
  EXPECT_EQ(r.exit_status, uint32_t(host_status));
  EXPECT_FALSE(host_output.empty());
  EXPECT_EQ(runner.output(), host_output);
}

INSTANTIATE_TEST_SUITE_P(Clang, UserProgram,
                         ::testing::Values(Program{"arith", user_arith_main}, Program{"div64", user_div64_main},
                                           Program{"recursion", user_recursion_main},
                                           Program{"strings", user_strings_main}, Program{"sort", user_sort_main}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElfLoader, RefusesMalformedFilesCleanly) {
  std::vector<uint8_t> good;
  std::string error;
  ASSERT_TRUE(read_file(std::string(ZELVO_USER_PROGRAMS_DIR) + "/arith.elf", good, error)) << error;
  auto corrupt = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> f = good;
    for (size_t i = 0; i < bytes.size(); ++i) f[offset + i] = bytes[i];
    return f;
  };
  auto truncated = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + long(n)); };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"empty", {}},
      {"short header", truncated(20)},
      {"bad magic", corrupt(0, {'x'})},
      {"64-bit class", corrupt(4, {2})},
      {"big endian", corrupt(5, {2})},
      {"not executable", corrupt(16, {1, 0})},
      {"other machine", corrupt(18, {3, 0})},
      {"headers past the end", corrupt(28, {0xf0, 0xff, 0xff, 0x7f})},
      {"huge header count", corrupt(44, {0xff, 0xff})},
      {"file cut inside a segment", truncated(good.size() / 2)},
      {"entry outside", corrupt(24, {0, 0, 0, 0x7f})},
  };
  for (const Case& c : cases) {
    UserRunner runner;
    EXPECT_FALSE(runner.load(c.file, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(ElfLoader, RefusesSegmentsOutsideUserMemory) {
  std::vector<uint8_t> f;
  std::string error;
  ASSERT_TRUE(read_file(std::string(ZELVO_USER_PROGRAMS_DIR) + "/arith.elf", f, error));
  uint32_t phoff = f[28] | f[29] << 8 | f[30] << 16 | uint32_t(f[31]) << 24;
  // First program header's p_vaddr: into kernel space, then past 4 GB.
  for (uint32_t vaddr : {0x80000000u, 0xfffff000u}) {
    for (int i = 0; i < 4; ++i) f[phoff + 8 + i] = uint8_t(vaddr >> (8 * i));
    UserRunner runner;
    EXPECT_FALSE(runner.load(f, error)) << std::hex << vaddr;
  }
}

}  // namespace
}  // namespace sim
