// Consoles: the sinks of kernel messages.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct tty_driver;

enum console_flags : u16 {
  CONSOLE_REPLAY = 1,   // replay the whole log when registered
  CONSOLE_DEV = 2,      // backs /dev/console; kept at the head of the list
  CONSOLE_ENABLED = 4,  // messages are written to it
  CONSOLE_BOOT = 8,     // a boot console, retired when a real console arrives
  CONSOLE_ANYTIME = 16, // may print on a CPU that is not online yet
};

struct console {
  char name[16];
  void (*write)(console* con, const char* text, u32 len);
  int (*read)(console* con, char* text, u32 len);
  tty_driver* (*device)(console* con, int* index);
  void (*unblank)();
  int (*setup)(console* con, char* options);
  int (*early_setup)();
  u16 flags;
  s16 index;
  u32 cflag;
  void* data;
  console* next;
};

extern console* console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

int console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();

void register_console(console* newcon);
int unregister_console(console* con);
int add_preferred_console(const char* name, int idx, char* options);
int update_console_cmdline(const char* name, int idx, const char* name_new, int idx_new, char* options);
tty_driver* console_device(int* index);
void console_stop(console* con);
void console_start(console* con);
void console_unblank();
void suspend_console();
void resume_console();

// Frees the console lock unconditionally: only for an oops, so that the
// crash message can reach the consoles.
void console_sem_reinit();
// After a panic has stopped the other CPUs: prints what is left in the log
// and frees the console lock, even when a stopped CPU was holding it.
void console_flush_on_panic();

// Arranges for waiting log readers to be woken.
void wake_up_klogd();
// Yields the CPU during a long console update when that is allowed and due.
void console_conditional_schedule();

// Start-up: runs the console drivers' initcalls.
void console_init();

}  // namespace zelvo
