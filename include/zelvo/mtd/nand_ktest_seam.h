// Test-only seam to the board's NAND flash model (sim/devices/nand_*):
// kernel tests give it a fresh chip and drive its faults. The kernel proper
// never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the chip on chip select 0 by a fresh one: the board's [nand]
// settings with the blank-separated key=value words applied (board-file
// keys; ID bytes separated by commas), the controller's registers as the
// firmware leaves them, no verdict latched. A power cut then only drops the
// later programs and erases until zs_ktest_nand_power_on. 0, or -1 when a
// word is malformed (the chip is unchanged).
int zs_ktest_nand_setup(const char* words);
void zs_ktest_nand_power_on(void);
// The nth program or erase from now (a sector, a spare area or a block) is
// left half done and the power fails.
void zs_ktest_nand_power_cut_in(uint64_t n);
int zs_ktest_nand_powered(void);
// Programs and erases the chip has seen.
uint64_t zs_ktest_nand_operations(void);
// The stored bytes of a page: its data, then its spare bytes.
void zs_ktest_nand_raw_page(uint64_t page, uint8_t* out, uint32_t length);
// Flips a stored bit now (byte counts the page's data, then its spare).
void zs_ktest_nand_flip(uint64_t page, uint32_t byte, uint32_t bit);
// Sector reads that stall from now on (-1: all).
void zs_ktest_nand_stall_reads(int64_t count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A raw NAND chip on a plain bus at phys (sim/devices/nand_raw_bus.h: data
// port at +0, control at +4, ready at +8), fresh with the given settings.
// 0, or -1 for a malformed setting.
int zs_ktest_nandbus_attach(uint32_t phys, const char* words);
// The stored bytes of a page of the chip selected by index (data, then spare).
void zs_ktest_nandbus_raw(uint32_t chip, uint64_t page, uint8_t* out, uint32_t length);
void zs_ktest_nandbus_flip(uint32_t chip, uint64_t page, uint32_t byte, uint32_t bit);

#ifdef __cplusplus
}
#endif
