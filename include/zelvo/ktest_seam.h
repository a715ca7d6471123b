// The seam between kernel-world tests and their host runner. Test-only: the
// kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Down: the kernel test framework reports to the runner ----------------
int zs_ktest_selected(const char* suite, const char* name);
// Non-zero when the tests run before memory management is set up.
int zs_ktest_early(void);
// The seed of a shuffled run (--shuffle SEED), or 0 for registration order.
uint32_t zs_ktest_shuffle_seed(void);
void zs_ktest_begin(const char* suite, const char* name);
void zs_ktest_failure(const char* file, int line, const char* message);
void zs_ktest_end(void);
// What the leak accounting at the end of a run does (--leaks=...): prints
// what grew, fails the run when something grew beyond what caches keep by
// design, or is not done.
enum { LEAKS_PRINT = 0, LEAKS_FAIL = 1, LEAKS_OFF = 2 };
uint32_t zs_ktest_leak_policy(void);
// A line of the run's own report, on the runner's output.
void zs_ktest_note(const char* line);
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

// ---- Down: test devices on the board's register bus -------------------------
// Each device is mapped at its first attach and stays for the run; attaching
// again at the same address resets it.
//
// A window of plain bytes answering every width and logging each access.
void zs_ktest_iowindow_attach(uint32_t phys, uint32_t size);
void zs_ktest_iowindow_fill(uint32_t offset, const uint8_t* bytes, uint32_t n);
void zs_ktest_iowindow_bytes(uint32_t offset, uint8_t* out, uint32_t n);
uint32_t zs_ktest_iowindow_accesses(void);
// Access i of the log: physical address, width, 1 for a store, stored value.
void zs_ktest_iowindow_access(uint32_t i, uint32_t* phys, uint32_t* width, uint32_t* write, uint32_t* value);

// A 93Cx6 serial EEPROM behind one bit-banging register (sim/devices/
// eeprom_93cx6.h), erased and write-protected; busy_reads of all ones keeps
// it busy for ever after a write.
void zs_ktest_eeprom_attach(uint32_t phys, uint32_t address_bits, uint32_t busy_reads);
uint32_t zs_ktest_eeprom_word(uint32_t index);
void zs_ktest_eeprom_set_word(uint32_t index, uint32_t value);
// The last command received, start bit first; its length in *bits.
uint32_t zs_ktest_eeprom_last_command(uint32_t* bits);
// Clock edges at which the host drove DI while the chip drove DO.
uint32_t zs_ktest_eeprom_contention(void);

// ---- Down: a second CPU for tests -----------------------------------------
// The kernel does not start the second hardware thread itself yet; tests
// start kernel code on it here.
//
// Starts fn on a CPU held in reset, on the kernel stack [base, base + size)
// with the stack pointer at sp, in the state the thread's start-up code leaves
// it: kernel mode, interrupts off, normal exception vectors, the CPU number in
// CP0 Context bits 31..25. The board interleaves it with the calling CPU at
// check points; when fn returns the CPU goes back to reset. 0, or -1 with
// nothing started when the CPU is not in reset or the stack is not in RAM.
int zs_ktest_cpu_start(uint32_t cpu, uint32_t base, uint32_t size, uint32_t sp, void (*fn)(void));
// Non-zero while a CPU is out of reset.
int zs_ktest_cpu_running(uint32_t cpu);

// ---- Down: the SoC's level-1 interrupt lines ---------------------------------
// Drives line 1..96 of the level-1 interrupt controller (level-sensitive).
void zs_ktest_intc_line(uint32_t line, uint32_t asserted);

// ---- Down: programs the host fetched ---------------------------------------
// Third-party user programs that tools/ scripts put on the host, by name
// ("busybox"), or data files a check put in the directory that the
// environment variable ZELVO_KTEST_IN names: the size of the file, or -1
// when the host does not have it; and a copy of n bytes from offset (the
// count copied).
int64_t zs_ktest_host_program_size(const char* name);
uint32_t zs_ktest_host_program_read(const char* name, uint32_t offset, uint8_t* out, uint32_t n);

// ---- Down: files a test leaves for checks on the host -------------------------
// Writes n bytes to the file name in the directory that the environment
// variable ZELVO_KTEST_OUT names; 0, or -1 when it is unset or the write
// fails.
int zs_ktest_save_file(const char* name, const uint8_t* data, uint32_t n);

// ---- Up: the runner enters the kernel --------------------------------------
// Entered like kernel_entry, with the firmware's hand-off registers.
__attribute__((noreturn)) void ktest_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

#ifdef __cplusplus
}
#endif
