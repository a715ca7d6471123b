// The driver against the board's EEPROM model, through the model's
// bit-banging register, as a network adapter's driver would wire it.
#include <asm/io.h>
#include <zelvo/eeprom_93cx6.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>

namespace zelvo {
namespace {

constexpr u32 EEPROM_REG = 0x1e001000;
constexpr u32 CS = 1 << 0, SK = 1 << 1, DI = 1 << 2, DO = 1 << 3, DI_DRIVEN = 1 << 4;

void reg_read(eeprom_93cx6* e) {
  u32 v = readl(KSEG1ADDR(EEPROM_REG));
  e->reg_chip_select = !!(v & CS);
  e->reg_data_clock = !!(v & SK);
  e->reg_data_in = !!(v & DI);
  e->reg_data_out = !!(v & DO);
  e->drive_data = !!(v & DI_DRIVEN);
}

void reg_write(eeprom_93cx6* e) {
  u32 v = (e->reg_chip_select ? CS : 0) | (e->reg_data_clock ? SK : 0) | (e->reg_data_in ? DI : 0) |
          (e->drive_data ? DI_DRIVEN : 0);
  writel(v, KSEG1ADDR(EEPROM_REG));
}

eeprom_93cx6 chip(int width, u32 busy_reads = 3) {
  zs_ktest_eeprom_attach(EEPROM_REG, static_cast<u32>(width), busy_reads);
  eeprom_93cx6 e{};
  e.register_read = reg_read;
  e.register_write = reg_write;
  e.width = width;
  return e;
}

u32 last_command(u32* bits) { return zs_ktest_eeprom_last_command(bits); }
bool chip_selected() { return readl(KSEG1ADDR(EEPROM_REG)) & CS; }

KTEST(eeprom_93cx6, read_sends_command_and_clocks_in_the_word) {
  eeprom_93cx6 e = chip(PCI_EEPROM_WIDTH_93C46);
  zs_ktest_eeprom_set_word(0x12, 0xbeef);
  zs_ktest_eeprom_set_word(0x13, 0x0001);
  u16 v = 0;
  eeprom_93cx6_read(&e, 0x12, &v);
  KEXPECT_EQ(v, 0xbeefu);
  u32 bits = 0;
  KEXPECT_EQ(last_command(&bits), 0b110010010u);  // start 1, read 10, address 010010
  KEXPECT_EQ(bits, 9u);
  KEXPECT_EQ(zs_ktest_eeprom_contention(), 0u);  // DI left to the chip while it talks
  KEXPECT(!chip_selected());

  eeprom_93cx6_read(&e, 0x13, &v);  // a fresh transaction each time
  KEXPECT_EQ(v, 0x0001u);
}

KTEST(eeprom_93cx6, multiread_wraps_the_address) {
  eeprom_93cx6 e = chip(PCI_EEPROM_WIDTH_93C66);
  zs_ktest_eeprom_set_word(0xff, 0x1234);
  zs_ktest_eeprom_set_word(0x00, 0xabcd);
  u16 buf[3] = {0, 0, 0x5555};
  eeprom_93cx6_multiread(&e, 0xff, buf, 2);
  KEXPECT_EQ(buf[0], 0x1234u);
  KEXPECT_EQ(buf[1], 0xabcdu);
  KEXPECT_EQ(buf[2], 0x5555u);
}

KTEST(eeprom_93cx6, write_enable_commands) {
  eeprom_93cx6 e = chip(PCI_EEPROM_WIDTH_93C56);
  u32 bits = 0;
  eeprom_93cx6_wren(&e, true);
  KEXPECT_EQ(last_command(&bits), 0b10011000000u);
  KEXPECT_EQ(bits, 11u);
  eeprom_93cx6_wren(&e, false);
  KEXPECT_EQ(last_command(&bits), 0b10000000000u);
  KEXPECT_EQ(bits, 11u);
}

KTEST(eeprom_93cx6, write_programs_the_word_once_enabled) {
  eeprom_93cx6 e = chip(PCI_EEPROM_WIDTH_93C46);
  u64 mark = ktest::log_mark();

  eeprom_93cx6_write(&e, 5, 0x1234);  // still write-protected: the chip refuses
  KEXPECT_EQ(zs_ktest_eeprom_word(5), 0xffffu);

  eeprom_93cx6_wren(&e, true);
  eeprom_93cx6_write(&e, 5, 0x1234);
  u32 bits = 0;
  KEXPECT_EQ(last_command(&bits), 0b101000101u);
  KEXPECT_EQ(zs_ktest_eeprom_word(5), 0x1234u);
  u16 v = 0;
  eeprom_93cx6_read(&e, 5, &v);
  KEXPECT_EQ(v, 0x1234u);
  KEXPECT(!chip_selected());
  KEXPECT_STREQ(ktest::log_since(mark), "");
}

KTEST(eeprom_93cx6, write_that_never_completes_times_out_once) {
  eeprom_93cx6 e = chip(PCI_EEPROM_WIDTH_93C46, 0xffffffff);
  eeprom_93cx6_wren(&e, true);
  u64 mark = ktest::log_mark();
  eeprom_93cx6_write(&e, 1, 0x4242);
  KEXPECT_STREQ(ktest::log_since(mark), "eeprom_93cx6_write: timeout\n");
  KEXPECT(!chip_selected());
}

}  // namespace
}  // namespace zelvo
