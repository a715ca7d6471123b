// /proc/consoles: the registered consoles with their hooks and flags.
#include <zelvo/console.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr u16 CONSOLE_BRAILLE = 0x20;

int show_console_dev(seq_file* m, void* v) {
  static const struct {
    u16 flag;
    char name;
  } con_flags[] = {
      {CONSOLE_ENABLED, 'E'}, {CONSOLE_DEV, 'C'},      {CONSOLE_BOOT, 'B'},
      {CONSOLE_REPLAY, 'p'},  {CONSOLE_BRAILLE, 'b'}, {CONSOLE_ANYTIME, 'a'},
  };
  auto* con = static_cast<console*>(v);
  char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
  for (u32 i = 0; i < sizeof(con_flags) / sizeof(con_flags[0]); ++i)
    flags[i] = (con->flags & con_flags[i].flag) ? con_flags[i].name : ' ';
  flags[sizeof(flags) - 1] = 0;
  // The terminal layer is not built, so no console yields a terminal
  // device: the device numbers are never shown yet.
  u32 before = m->count;
  seq_printf(m, "%s%d", con->name, con->index);
  int len = static_cast<int>(m->count - before);
  len = 21 - len;
  if (len < 1) len = 1;
  seq_printf(m, "%*c%c%c%c (%s)\n", len, ' ', con->read ? 'R' : '-', con->write ? 'W' : '-',
             con->unblank ? 'U' : '-', flags);
  return 0;
}

void* c_start(seq_file*, s64* pos) {
  console_lock();
  console* con = console_drivers;
  for (s64 off = 0; con && off < *pos; ++off) con = con->next;
  return con;
}

void* c_next(seq_file*, void* v, s64* pos) {
  ++*pos;
  return static_cast<console*>(v)->next;
}

void c_stop(seq_file*, void*) { console_unlock(); }

const seq_operations consoles_op = {.start = c_start, .stop = c_stop, .next = c_next, .show = show_console_dev};

int consoles_open(inode*, file* f) { return seq_open(f, &consoles_op); }

const file_operations proc_consoles_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = consoles_open, .release = seq_release};

}  // namespace

int proc_consoles_init() {
  proc_create("consoles", 0, nullptr, &proc_consoles_operations);
  return 0;
}
device_initcall(proc_consoles_init);

}  // namespace zelvo
