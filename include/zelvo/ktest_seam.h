// The seam between kernel-world tests and their host runner. Test-only: the
// kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Down: the kernel test framework reports to the runner ----------------
int zs_ktest_selected(const char* suite, const char* name);
void zs_ktest_begin(const char* suite, const char* name);
void zs_ktest_failure(const char* file, int line, const char* message);
void zs_ktest_end(void);
// Ends the run; never returns.
__attribute__((noreturn)) void zs_ktest_done(void);

// ---- Down: what tests may ask of the board's firmware model ---------------
// Copies the last control block the firmware saw (120 bytes).
void zs_ktest_fw_last_block(uint8_t* out);
// The firmware ends its next call with this status instead of its own.
void zs_ktest_fw_force_status(int64_t status);
// Bytes written to the firmware console so far, and a copy of them.
uint32_t zs_ktest_fw_console_size(void);
void zs_ktest_fw_console(char* out, uint32_t size);

// ---- Up: the runner enters the kernel --------------------------------------
// Entered like kernel_entry, with the firmware's hand-off registers.
__attribute__((noreturn)) void ktest_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

#ifdef __cplusplus
}
#endif
