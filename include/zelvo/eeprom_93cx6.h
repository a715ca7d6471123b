// Bit-banged access to 93Cx6 serial EEPROMs (three-wire Microwire: chip
// select, clock, data in, data out) organised in 16-bit words. The driver
// owns the register behind the lines and moves their states between it and
// this record with its two callbacks.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Address bits of the common parts in 16-bit organisation.
inline constexpr int PCI_EEPROM_WIDTH_93C46 = 6;
inline constexpr int PCI_EEPROM_WIDTH_93C56 = 8;
inline constexpr int PCI_EEPROM_WIDTH_93C66 = 8;

// Opcodes, sent after the start bit.
inline constexpr u32 PCI_EEPROM_READ_OPCODE = 0x06;   // start bit and 10
inline constexpr u32 PCI_EEPROM_WRITE_OPCODE = 0x05;  // start bit and 01
inline constexpr u32 PCI_EEPROM_EWEN_OPCODE = 0x13;   // start bit, 00, 11
inline constexpr u32 PCI_EEPROM_EWDS_OPCODE = 0x10;   // start bit, 00, 00

struct eeprom_93cx6 {
  void* data;
  // Loads the line states from the hardware (at least data out).
  void (*register_read)(eeprom_93cx6* eeprom);
  // Drives the hardware lines from the flags.
  void (*register_write)(eeprom_93cx6* eeprom);
  int width;  // address bits of the chip in 16-bit words

  u8 drive_data;  // 1 while the host drives DI
  u8 reg_data_in;
  u8 reg_data_out;
  u8 reg_data_clock;
  u8 reg_chip_select;
};

void eeprom_93cx6_read(eeprom_93cx6* eeprom, u8 word, u16* data);
// count words from word on (the address wraps from 255 to 0), each stored
// little-endian.
void eeprom_93cx6_multiread(eeprom_93cx6* eeprom, u8 word, u16* data, u16 words);
// Writes one word and waits for the chip to finish programming it.
void eeprom_93cx6_write(eeprom_93cx6* eeprom, u8 addr, u16 data);
// Sends the erase/write enable command, or the disable command.
void eeprom_93cx6_wren(eeprom_93cx6* eeprom, bool enable);

}  // namespace zelvo
