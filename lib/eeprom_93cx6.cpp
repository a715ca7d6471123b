// 93Cx6 waveforms: every transaction starts with chip select raised and one
// clock, sends its command most significant bit first (start bit, opcode,
// address), moves its data, and ends with chip select dropped and one more
// clock. The chip samples DI and updates DO on the rising clock edge.
#include <asm/delay.h>
#include <zelvo/delay.h>
#include <zelvo/eeprom_93cx6.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

constexpr unsigned long HALF_PERIOD_NS = 450;
constexpr int WRITE_POLLS = 100;

void pulse_high(eeprom_93cx6* e) {
  e->reg_data_clock = 1;
  e->register_write(e);
  ndelay(HALF_PERIOD_NS);
}

void pulse_low(eeprom_93cx6* e) {
  e->reg_data_clock = 0;
  e->register_write(e);
  ndelay(HALF_PERIOD_NS);
}

void eeprom_93cx6_startup(eeprom_93cx6* e) {
  e->register_read(e);
  e->reg_chip_select = 1;
  e->drive_data = 1;
  e->reg_data_in = 0;
  e->reg_data_out = 0;
  e->reg_data_clock = 0;
  e->register_write(e);
  pulse_high(e);
  pulse_low(e);
}

void eeprom_93cx6_cleanup(eeprom_93cx6* e) {
  e->register_read(e);
  e->reg_data_in = 0;
  e->reg_chip_select = 0;
  e->register_write(e);
  pulse_high(e);
  pulse_low(e);
}

void eeprom_93cx6_write_bits(eeprom_93cx6* e, u16 value, int count) {
  e->register_read(e);
  e->reg_data_in = 0;
  e->reg_data_out = 0;
  e->drive_data = 1;
  for (int i = count - 1; i >= 0; --i) {
    e->reg_data_in = (value >> i) & 1;
    e->register_write(e);
    pulse_high(e);
    pulse_low(e);
  }
  e->reg_data_in = 0;
  e->register_write(e);
}

u16 eeprom_93cx6_read_bits(eeprom_93cx6* e) {
  u16 value = 0;
  e->register_read(e);
  e->reg_data_in = 0;
  e->reg_data_out = 0;
  e->drive_data = 0;
  for (int i = 15; i >= 0; --i) {
    pulse_high(e);
    e->register_read(e);
    e->reg_data_in = 0;
    if (e->reg_data_out) value |= static_cast<u16>(1u << i);
    pulse_low(e);
  }
  return value;
}

// A command of width + 3 bits: start bit, opcode, address.
void send_command(eeprom_93cx6* e, u32 command) {
  eeprom_93cx6_write_bits(e, static_cast<u16>(command), e->width + 3);
}

// DO stays low while the chip programs a word and rises when it is done.
bool wait_write_done(eeprom_93cx6* e) {
  usleep_range(1000, 2000);
  for (int i = 0; i < WRITE_POLLS; ++i) {
    e->register_read(e);
    if (e->reg_data_out) return true;
    usleep_range(1000, 2000);
  }
  return false;
}

}  // namespace

void eeprom_93cx6_read(eeprom_93cx6* eeprom, u8 word, u16* data) {
  eeprom_93cx6_startup(eeprom);
  send_command(eeprom, (PCI_EEPROM_READ_OPCODE << eeprom->width) | word);
  *data = eeprom_93cx6_read_bits(eeprom);
  eeprom_93cx6_cleanup(eeprom);
}

void eeprom_93cx6_multiread(eeprom_93cx6* eeprom, u8 word, u16* data, u16 words) {
  // The words are kept as the chip's little-endian byte pairs; this
  // processor is little-endian, so that is the value as read.
  for (u16 i = 0; i < words; ++i) eeprom_93cx6_read(eeprom, static_cast<u8>(word + i), &data[i]);
}

void eeprom_93cx6_write(eeprom_93cx6* eeprom, u8 addr, u16 data) {
  eeprom_93cx6_startup(eeprom);
  send_command(eeprom, (PCI_EEPROM_WRITE_OPCODE << eeprom->width) | addr);
  eeprom_93cx6_write_bits(eeprom, data, 16);

  eeprom->drive_data = 0;
  eeprom->reg_chip_select = 1;
  eeprom->register_write(eeprom);
  if (!wait_write_done(eeprom)) printk(KERN_ERR "%s: timeout\n", "eeprom_93cx6_write");
  eeprom_93cx6_cleanup(eeprom);
}

void eeprom_93cx6_wren(eeprom_93cx6* eeprom, bool enable) {
  eeprom_93cx6_startup(eeprom);
  u32 opcode = enable ? PCI_EEPROM_EWEN_OPCODE : PCI_EEPROM_EWDS_OPCODE;
  send_command(eeprom, opcode << (eeprom->width - 2));
  eeprom_93cx6_cleanup(eeprom);
}

MODULE_VERSION_BUILTIN(eeprom_93cx6, "eeprom_93cx6", "1.0");

}  // namespace zelvo
