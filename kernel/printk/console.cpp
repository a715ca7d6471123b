// The console list, the console lock and the printing of log records to the
// enabled consoles.
#include <asm/irqflags.h>
#include <zelvo/smp.h>
#include <zelvo/console.h>
#include <zelvo/sched.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/semaphore.h>
#include <zelvo/string.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <zelvo/utility.h>

#include "printk_internal.h"

namespace zelvo {

console* console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
u64 console_seq;
u32 console_idx;
u8 console_prev;
u64 seen_seq;

module_param_named_full("printk.console_suspend", console_suspend_enabled, console_suspend_enabled, bool, 0644);

namespace {

console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;

semaphore console_sem = {{}, 1};
bool console_locked;
bool console_may_schedule;
bool console_suspended;
bool keep_bootcon;
console* exclusive_console;
char console_text[CONSOLE_TEXT_MAX];

void copy_name(char* dst, const char* src, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// Prints one text on every console that takes it at this level.
void call_console_drivers(int level, const char* text, size_t len) {
  if (level >= console_loglevel && !ignore_loglevel) return;
  bool online = cpu_online(smp_processor_id());
  for (console* con = console_drivers; con; con = con->next) {
    if (exclusive_console && con != exclusive_console) continue;
    if (!(con->flags & CONSOLE_ENABLED) || !con->write) continue;
    if (!online && !(con->flags & CONSOLE_ANYTIME)) continue;
    con->write(con, text, static_cast<u32>(len));
  }
}

bool have_callable_console() {
  for (console* con = console_drivers; con; con = con->next)
    if (con->flags & CONSOLE_ANYTIME) return true;
  return false;
}

// Prints the part of the line being built that the consoles have not seen.
void console_cont_flush(char* text, size_t size) {
  u32 flags = spin_lock_irqsave(&logbuf_lock);
  if (!cont.len || (console_seq != log_next_seq && !cont.cons)) {
    spin_unlock_irqrestore(&logbuf_lock, flags);
    return;
  }
  size_t len = 0;
  if (!cont.cons && (console_prev & LOGREC_NEWLINE)) len += print_time(cont.ts_nsec, text);
  size_t part = min(static_cast<size_t>(cont.len - cont.cons), size - len - 1);
  memcpy(text + len, cont.buf + cont.cons, part);
  len += part;
  cont.cons = cont.len;
  if (cont.flushed) {
    if (cont.flags & LOGREC_NEWLINE) text[len++] = '\n';
    cont.len = 0;
  }
  int level = cont.level;
  spin_unlock(&logbuf_lock);
  call_console_drivers(level, text, len);
  arch_local_irq_restore(flags);
}

}  // namespace

// ---- The console lock -------------------------------------------------------

int console_lock() {
  down(&console_sem);
  if (console_suspended) return 1;
  console_locked = true;
  console_may_schedule = true;
  return 1;
}

int console_trylock() {
  if (down_trylock(&console_sem)) return 0;
  if (console_suspended) {
    up(&console_sem);
    return 0;
  }
  console_locked = true;
  console_may_schedule = false;
  return 1;
}

int is_console_locked() { return console_locked; }

// The holder may be a CPU that the panic stopped in the middle of printing:
// the trylock then fails, and the unlock takes the lock over regardless so
// that the records stranded behind it (the panic notice) go out.
void console_flush_on_panic() {
  if (console_suspended) return;
  console_trylock();
  console_may_schedule = false;
  console_unlock();
}

void console_sem_reinit() { sema_init(&console_sem, 1); }

int console_trylock_for_printk(u32 cpu) {
  if (!console_trylock()) return 0;
  if (cpu_online(cpu) || have_callable_console()) return 1;
  console_locked = false;
  up(&console_sem);
  return 0;
}

void console_unlock() {
  if (console_suspended) {
    up(&console_sem);
    return;
  }
  console_may_schedule = false;
  console_cont_flush(console_text, sizeof(console_text));
  bool wake_klogd = false;
again:
  for (;;) {
    u32 flags = spin_lock_irqsave(&logbuf_lock);
    if (seen_seq != log_next_seq) {
      wake_klogd = true;
      seen_seq = log_next_seq;
    }
    if (console_seq < log_first_seq) {
      console_seq = log_first_seq;
      console_idx = log_first_idx;
      console_prev = 0;
    }
    bool printed = false;
    while (console_seq != log_next_seq) {
      log_record* msg = log_from_idx(console_idx);
      if (msg->flags() & LOGREC_NO_CONSOLE) {
        // Its text went out from the line buffer already.
        msg->set_flags(msg->flags() & ~LOGREC_NO_CONSOLE);
        console_prev = msg->flags();
        console_idx = log_next(console_idx);
        console_seq++;
        continue;
      }
      int level = msg->level();
      size_t len = msg_print_text(msg, console_prev, false, console_text, sizeof(console_text));
      console_idx = log_next(console_idx);
      console_seq++;
      console_prev = msg->flags();
      spin_unlock(&logbuf_lock);
      call_console_drivers(level, console_text, len);
      arch_local_irq_restore(flags);
      printed = true;
      break;
    }
    if (!printed) {
      spin_unlock_irqrestore(&logbuf_lock, flags);
      break;
    }
  }
  console_locked = false;
  exclusive_console = nullptr;
  up(&console_sem);

  // A printk that failed to take the lock meanwhile relies on this recheck.
  u32 flags = spin_lock_irqsave(&logbuf_lock);
  bool retry = console_seq != log_next_seq;
  spin_unlock_irqrestore(&logbuf_lock, flags);
  if (retry && console_trylock()) goto again;
  // Readers of the log (syslog, /dev/kmsg) hear of the new records.
  if (wake_klogd) wake_up_klogd();
}

// ---- Choosing consoles ------------------------------------------------------

namespace {

void set_cmdline_entry(const char* name, int idx, char* options) {
  selected_console = 0;
  copy_name(console_cmdline[0].name, name, sizeof(console_cmdline[0].name));
  console_cmdline[0].index = idx;
  console_cmdline[0].options = options;
}

int console_setup(char* str) {
  char buf[12];
  if (isdigit(*str)) {
    memcpy(buf, "ttyS", 4);
    copy_name(buf + 4, str, 8);
  } else {
    copy_name(buf, str, sizeof(buf));
  }
  char* options = nullptr;
  if (char* comma = const_cast<char*>(strchr(str, ','))) {
    *comma = 0;
    options = comma + 1;
  }
  char* s = buf;
  while (*s && !isdigit(*s) && *s != ',') ++s;
  int idx = 0;
  for (char* d = s; isdigit(*d); ++d) idx = idx * 10 + (*d - '0');
  *s = 0;
  set_cmdline_entry(buf, idx, options);
  console_set_on_cmdline = 1;
  return 1;
}
__setup("console=", console_setup);

int keep_bootcon_setup(char*) {
  keep_bootcon = true;
  return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int console_suspend_disable(char*) {
  console_suspend_enabled = false;
  return 1;
}
__setup("no_console_suspend", console_suspend_disable);

}  // namespace

int add_preferred_console(const char* name, int idx, char* options) {
  set_cmdline_entry(name, idx, options);
  return 0;
}

int update_console_cmdline(const char* name, int idx, const char* name_new, int idx_new, char* options) {
  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; ++i) {
    console_cmdline_entry& c = console_cmdline[i];
    if (!strcmp(c.name, name) && c.index == idx) {
      copy_name(c.name, name_new, sizeof(c.name));
      c.name[sizeof(c.name) - 1] = 0;
      c.options = options;
      c.index = idx_new;
      return i;
    }
  }
  return -1;
}

console_choice console_choice_get() {
  console_choice choice;
  memcpy(choice.cmdline, console_cmdline, sizeof(console_cmdline));
  choice.selected = selected_console;
  choice.preferred = preferred_console;
  choice.set_on_cmdline = console_set_on_cmdline;
  return choice;
}

void console_choice_set(const console_choice& choice) {
  memcpy(console_cmdline, choice.cmdline, sizeof(console_cmdline));
  selected_console = choice.selected;
  preferred_console = choice.preferred;
  console_set_on_cmdline = choice.set_on_cmdline;
}

// ---- Registration -----------------------------------------------------------

namespace {

// Enables newcon from the command-line table; true when an entry matched.
void match_cmdline(console* newcon) {
  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; ++i) {
    console_cmdline_entry& c = console_cmdline[i];
    if (!!strcmp(c.name, newcon->name)) continue;
    if (newcon->index >= 0 && newcon->index != c.index) continue;
    if (newcon->index < 0) newcon->index = static_cast<s16>(c.index);
    if (newcon->setup && newcon->setup(newcon, c.options) != 0) break;
    newcon->flags |= CONSOLE_ENABLED;
    newcon->index = static_cast<s16>(c.index);
    if (i == selected_console) {
      newcon->flags |= CONSOLE_DEV;
      preferred_console = i;
    }
    break;
  }
}

}  // namespace

void register_console(console* newcon) {
  if (console_drivers && (newcon->flags & CONSOLE_BOOT)) {
    for (console* con = console_drivers; con; con = con->next) {
      if (!(con->flags & CONSOLE_BOOT)) {
        printk(KERN_INFO "Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
      }
    }
  }
  console* bcon = console_drivers && (console_drivers->flags & CONSOLE_BOOT) ? console_drivers : nullptr;
  if (preferred_console < 0 || bcon || !console_drivers) preferred_console = selected_console;
  if (newcon->early_setup) newcon->early_setup();

  if (preferred_console < 0) {
    if (newcon->index < 0) newcon->index = 0;
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags |= CONSOLE_ENABLED;
      if (newcon->device) {
        newcon->flags |= CONSOLE_DEV;
        preferred_console = 0;
      }
    }
  }
  match_cmdline(newcon);
  if (!(newcon->flags & CONSOLE_ENABLED)) return;

  // The boot console already showed the log to this console's reader.
  if (bcon && (newcon->flags & (CONSOLE_DEV | CONSOLE_BOOT)) == CONSOLE_DEV) newcon->flags &= ~CONSOLE_REPLAY;

  console_lock();
  if ((newcon->flags & CONSOLE_DEV) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next) newcon->next->flags &= ~CONSOLE_DEV;
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }
  if (newcon->flags & CONSOLE_REPLAY) {
    u32 flags = spin_lock_irqsave(&logbuf_lock);
    console_seq = syslog_seq;
    console_idx = syslog_idx;
    console_prev = 0;
    spin_unlock_irqrestore(&logbuf_lock, flags);
    exclusive_console = newcon;
  }
  console_unlock();

  if (bcon && (newcon->flags & (CONSOLE_DEV | CONSOLE_BOOT)) == CONSOLE_DEV && !keep_bootcon) {
    // The boot consoles go first: the real console usually drives the same
    // line, which would otherwise show the notice twice.
    for (console* con = console_drivers; con;) {
      console* next = con->next;
      if (con->flags & CONSOLE_BOOT) unregister_console(con);
      con = next;
    }
    printk(KERN_INFO "console [%s%d] enabled, bootconsole disabled\n", newcon->name, newcon->index);
  } else {
    printk(KERN_INFO "%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_BOOT) ? "boot" : "", newcon->name,
           newcon->index);
  }
}

int unregister_console(console* con) {
  int res = 1;
  console_lock();
  for (console** link = &console_drivers; *link; link = &(*link)->next) {
    if (*link == con) {
      *link = con->next;
      res = 0;
      break;
    }
  }
  if (!res && console_drivers && (con->flags & CONSOLE_DEV)) console_drivers->flags |= CONSOLE_DEV;
  console_unlock();
  return res;
}

tty_driver* console_device(int* index) {
  tty_driver* driver = nullptr;
  console_lock();
  for (console* c = console_drivers; c; c = c->next) {
    if (!c->device) continue;
    driver = c->device(c, index);
    if (driver) break;
  }
  console_unlock();
  return driver;
}

void console_stop(console* con) {
  console_lock();
  con->flags &= ~CONSOLE_ENABLED;
  console_unlock();
}

void console_start(console* con) {
  console_lock();
  con->flags |= CONSOLE_ENABLED;
  console_unlock();
}

void console_unblank() {
  if (oops_in_progress) {
    if (down_trylock(&console_sem)) return;
  } else {
    down(&console_sem);
  }
  console_locked = true;
  console_may_schedule = false;
  for (console* c = console_drivers; c; c = c->next)
    if ((c->flags & CONSOLE_ENABLED) && c->unblank) c->unblank();
  console_unlock();
}

void suspend_console() {
  if (!console_suspend_enabled) return;
  printk("Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  console_suspended = true;
  up(&console_sem);
}

void resume_console() {
  if (!console_suspend_enabled) return;
  down(&console_sem);
  console_suspended = false;
  console_unlock();
}

namespace {

int printk_late_init() {
  if (keep_bootcon) return 0;
  for (console* con = console_drivers; con;) {
    console* next = con->next;
    if (con->flags & CONSOLE_BOOT) {
      printk(KERN_INFO "turn off boot console %s%d\n", con->name, con->index);
      unregister_console(con);
    }
    con = next;
  }
  return 0;
}
late_initcall(printk_late_init);

}  // namespace

// For long console updates by the lock's holder: gives up the CPU when a
// reschedule is due, if the holder took the lock in a context that may sleep.
void console_conditional_schedule() {
  if (console_may_schedule) cond_resched();
}

}  // namespace zelvo
