// The start-up sequence, the initcall tables and the boot-option records.
#pragma once

#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

// Runs once on the boot CPU with interrupts off; never returns.
[[noreturn]] void start_kernel() ASM_NAME(start_kernel);

// 1 from the start of start_kernel until interrupts are first enabled.
extern u8 early_boot_irqs_disabled;

// 0 while booting, 1 once running; other values belong to restart and power-off.
enum system_states : u32 { SYSTEM_BOOTING = 0, SYSTEM_RUNNING = 1 };
extern u32 system_state;

// "Zelvo version ..." with the builder and the build date.
extern const char zelvo_banner[];

inline constexpr size_t COMMAND_LINE_SIZE = 4096;
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char* saved_command_line;
extern char* static_command_line;

// The init program's vectors (34 slots each, the last always NULL).
inline constexpr int MAX_INIT_ARGS = 32;
inline constexpr int MAX_INIT_ENVS = 32;
extern const char* argv_init[MAX_INIT_ARGS + 2];
extern const char* envp_init[MAX_INIT_ENVS + 2];
extern const char* execute_command;
extern const char* ramdisk_execute_command;

// Executes one candidate init program in the calling thread with argv_init
// and envp_init; 0 when its image replaced the thread's user side.
int run_init_process(const char* filename);
// Tries "rdinit=", "init=" and the usual places in turn, logging failures
// of the first two; true once one runs.
bool run_init_programs();
extern const char* panic_later;
extern const char* panic_param;
extern int reset_devices;

// ---- Initcalls --------------------------------------------------------------

using initcall_t = int (*)();

// An initcall goes into the table of its level; within a level the order is
// the link order of the files and, within a file, the order of definition.
// Each level's table is a named section whose bounds the linker provides.
#define __define_initcall(fn, id) \
  static ::zelvo::initcall_t __initcall_##fn##id __attribute__((used, section("initcall" #id))) = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn) \
  static ::zelvo::initcall_t __initcall_##fn##con __attribute__((used, section("con_initcall"))) = fn

inline constexpr int INITCALL_LEVELS = 8;
extern const char* const initcall_level_names[INITCALL_LEVELS];

// Runs one initcall with its diagnostics and returns its result.
int do_one_initcall(initcall_t fn);
// The early initcalls, then one level (0 to 7) with its synchronous part.
void do_pre_smp_initcalls();
void do_initcall_level(int level);
// Every level in turn, from 0 to 7.
void do_initcalls();
// Number of initcalls at a level (0 to 7), for diagnostics and tests.
size_t initcall_count(int level);

extern bool initcall_debug;

// ---- Boot options -----------------------------------------------------------

// One boot-option record: the option string (ending in "=" when it takes a
// value), its handler (given the text after the option string) and whether
// it runs in the early pass.
struct setup_param {
  const char* str;
  int (*setup_func)(char*);
  int early;
};

#define __setup_param(str, unique_id, fn, early)                                                        \
  static const ::zelvo::setup_param __setup_##unique_id                                                 \
      __attribute__((used, section("__setup"), aligned(alignof(::zelvo::setup_param)))) = {str, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Runs the early options once per boot.
void parse_early_param();
int parse_early_options(char* cmdline);
int do_early_param(char* param, char* val, const char* doing);
int unknown_bootoption(char* param, char* val, const char* doing);
int repair_env_string(char* param, char* val, const char* doing);

}  // namespace zelvo
