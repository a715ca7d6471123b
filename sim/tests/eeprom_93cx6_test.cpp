#include "devices/eeprom_93cx6.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using E = Eeprom93cx6;

// Drives the model's register as a bit-banging host does: every bit is put
// on DI, then clocked with a rising and a falling edge.
class Eeprom : public ::testing::Test {
 protected:
  void set(uint32_t lines) { chip.write(0, 4, lines); }
  bool data_out() { return chip.read(0, 4) & E::kDo; }
  void clock(uint32_t lines) {
    set(lines | E::kSk);
    set(lines);
  }
  void select() { set(E::kCs | E::kDiDriven); }
  void deselect() { set(0); }
  void send(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) clock(E::kCs | E::kDiDriven | ((value >> i) & 1 ? E::kDi : 0));
  }
  uint16_t receive() {
    uint16_t v = 0;
    for (int i = 15; i >= 0; --i) {
      set(E::kCs | E::kSk);
      if (data_out()) v |= uint16_t(1u << i);
      set(E::kCs);
    }
    return v;
  }
  uint16_t read_word(uint32_t address) {
    select();
    send((0x6u << 6) | address, 9);
    uint16_t v = receive();
    deselect();
    return v;
  }
  void command(uint32_t value) {
    select();
    send(value, 9);
    deselect();
  }

  E chip{0x1e001000, 6, 2};
};

TEST_F(Eeprom, ReadShiftsTheWordOutMsbFirstAndGoesOnWithTheNext) {
  chip.set_word(0x12, 0xbeef);
  chip.set_word(0x13, 0x8001);
  select();
  clock(E::kCs | E::kDiDriven);  // zeros before the start bit are ignored
  send((0x6u << 6) | 0x12, 9);
  EXPECT_EQ(chip.last_command(), 0b110010010u);
  EXPECT_EQ(chip.last_command_bits(), 9);
  EXPECT_FALSE(data_out());  // the dummy zero
  EXPECT_EQ(receive(), 0xbeef);
  EXPECT_EQ(receive(), 0x8001);
  deselect();
  EXPECT_EQ(chip.contention(), 0u);
}

TEST_F(Eeprom, WritesOnlyWhenEnabledAndReportsBusyThenReady) {
  select();
  send((0x5u << 6) | 3, 9);
  send(0x1234, 16);
  EXPECT_TRUE(data_out());  // refused: ready at once
  deselect();
  EXPECT_EQ(chip.word(3), 0xffff);

  command(0x13u << 4);  // EWEN
  EXPECT_TRUE(chip.write_enabled());
  select();
  send((0x5u << 6) | 3, 9);
  send(0x1234, 16);
  set(E::kCs);  // host lets go of DI and polls DO
  EXPECT_FALSE(data_out());
  EXPECT_FALSE(data_out());
  EXPECT_TRUE(data_out());
  deselect();
  EXPECT_EQ(chip.word(3), 0x1234);
  EXPECT_EQ(read_word(3), 0x1234);

  command(0x10u << 4);  // EWDS
  EXPECT_FALSE(chip.write_enabled());
}

TEST_F(Eeprom, HostDrivingDiDuringReadIsCounted) {
  select();
  send((0x6u << 6) | 0, 9);
  clock(E::kCs | E::kDiDriven);
  EXPECT_EQ(chip.contention(), 1u);
}

TEST_F(Eeprom, NeverReadyStaysBusy) {
  chip.reset(6, E::kNeverReady);
  command(0x13u << 4);
  select();
  send((0x5u << 6) | 1, 9);
  send(0x4242, 16);
  set(E::kCs);
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(data_out());
}

}  // namespace
}  // namespace sim
