// Test-only seam to the NOR flash model (sim/devices/nor_*): kernel tests
// put a fresh bank of chips into a fixed bus window and look at what the
// chips hold. The kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Physical start and size of the window the tests' NOR bank sits in.
#define ZS_KTEST_NOR_BASE 0x1C000000u
#define ZS_KTEST_NOR_WINDOW 0x02000000u

// Replaces the bank by a fresh, erased one built from blank-separated
// key=value words (the board file's [nor] keys). 0, or -1 when a word is
// malformed or the geometry does not hold together (the bank is unchanged).
int zs_ktest_nor_setup(const char* words);
// Copies stored bytes (as the processor sees them in array mode).
void zs_ktest_nor_contents(uint32_t offset, uint8_t* out, uint32_t length);
// Stores bytes directly, as if the bank had been programmed with them.
void zs_ktest_nor_fill(uint32_t offset, const uint8_t* in, uint32_t length);
// Whether block `block` of chip `chip` is locked.
int zs_ktest_nor_locked(uint32_t chip, uint32_t block);
// Programs and erases done since the setup.
uint64_t zs_ktest_nor_operations(void);
// Bus writes the bank ignored because they were not whole bank words.
uint64_t zs_ktest_nor_odd_writes(void);
// Erase suspends the bank accepted since the setup.
uint64_t zs_ktest_nor_suspends(void);

#ifdef __cplusplus
}
#endif
