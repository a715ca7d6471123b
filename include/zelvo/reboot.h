// Restarting, halting and powering off the machine, and the reboot call.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

struct pid;
struct work_struct;

// system_state values of the three ends of the system.
inline constexpr u32 SYSTEM_HALT = 2;
inline constexpr u32 SYSTEM_POWER_OFF = 3;
inline constexpr u32 SYSTEM_RESTART = 4;

// Events of the reboot notifier chain (data: the restart command or null).
inline constexpr u32 SYS_RESTART = 1;
inline constexpr u32 SYS_HALT = 2;
inline constexpr u32 SYS_POWER_OFF = 3;

// The reboot call's guard words: the first argument, and one of four
// accepted second arguments.
inline constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
inline constexpr u32 REBOOT_MAGIC2 = 672274793;
inline constexpr u32 REBOOT_MAGIC2A = 85072278;
inline constexpr u32 REBOOT_MAGIC2B = 369367448;
inline constexpr u32 REBOOT_MAGIC2C = 537993216;

// Its commands.
inline constexpr u32 REBOOT_CMD_RESTART = 0x01234567;
inline constexpr u32 REBOOT_CMD_HALT = 0xCDEF0123;
inline constexpr u32 REBOOT_CMD_POWER_OFF = 0x4321FEDC;
inline constexpr u32 REBOOT_CMD_CAD_ON = 0x89ABCDEF;
inline constexpr u32 REBOOT_CMD_CAD_OFF = 0x00000000;
inline constexpr u32 REBOOT_CMD_RESTART2 = 0xA1B2C3D4;

extern blocking_notifier_head reboot_notifier_list;
int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);

// Serialises the commands of the reboot call.
extern mutex reboot_mutex;
// Ctrl-Alt-Del: non-zero restarts at once, zero sends SIGINT to cad_pid.
extern int C_A_D;
extern struct pid* cad_pid;
// The orderly power-off's program (sysctl "poweroff_cmd").
extern char poweroff_cmd[256];

// The full sequences: notifiers, system state, helpers off, devices shut
// down, a last message, the log dump, then the platform.
void kernel_restart_prepare(char* cmd);
void kernel_restart(char* cmd);
void kernel_halt();
void kernel_power_off();
// Restarts at once, without shutting anything down.
[[noreturn]] void emergency_restart();
// From the keyboard driver, in interrupt context.
void ctrl_alt_del();
// Asks user space to power off, from the system workqueue; 0 at once.
int orderly_poweroff(bool force);
// The queued part: runs poweroff_cmd, and powers off directly when that
// fails after a forced request (poweroff_force, never cleared).
void poweroff_work_func(work_struct* work);
extern bool poweroff_force;
s32 sys_reboot(s32 magic1, s32 magic2, u32 cmd, u32 arg);

// The architecture's restart: the board's hook, then a stop if it returned.
[[noreturn]] void machine_restart(char* command);
// The board's halt and power-off; they may return.
void machine_halt();
void machine_power_off();

// The board's restart hook, installed by its set-up.
extern void (*_machine_restart)(char* command);
// The board's halt and power-off hooks; without pm_power_off a power-off
// request halts.
extern void (*_machine_halt)();
extern void (*pm_power_off)();
extern void (*pm_power_off_prepare)();

// Stops the other CPU for good (the panic path).
void smp_send_stop();

}  // namespace zelvo
