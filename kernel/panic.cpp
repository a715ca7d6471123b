// Panic, the oops brackets, warnings and the taint mask.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/console.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/random.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

int oops_in_progress;
int panic_timeout;
int panic_on_oops;
int pause_on_oops;
u64 oops_id;
long (*panic_blink)(int state);
atomic_notifier_head panic_notifier_list;

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

namespace {

u32 tainted_mask;
spinlock panic_lock;
spinlock oops_id_lock;
char panic_buf[1024];
char taint_buf[24];

struct taint_row {
  u8 bit;
  char set;
  char clear;
};

constexpr taint_row tnts[] = {
    {TAINT_FORCED_MODULE, 'F', ' '}, {TAINT_UNSAFE_SMP, 'S', ' '}, {TAINT_FORCED_RMMOD, 'R', ' '},
    {TAINT_MACHINE_CHECK, 'M', ' '}, {TAINT_BAD_PAGE, 'B', ' '},     {TAINT_USER, 'U', ' '},
    {TAINT_DIE, 'D', ' '},           {TAINT_OVERRIDDEN_ACPI_TABLE, 'A', ' '},
    {TAINT_WARN, 'W', ' '},          {TAINT_CRAP, 'C', ' '},          {TAINT_FIRMWARE_WORKAROUND, 'I', ' '},
    {TAINT_OOT_MODULE, 'O', ' '},
};

long no_blink(int) { return 0; }

// Waits 100 ms, blinking every 200 ms; i is the elapsed time in ms.
void blink_step(int& i, int& next_blink, int& state) {
  if (i >= next_blink) {
    state ^= 1;
    i += static_cast<int>(panic_blink(state));
    next_blink = i + 200;
  }
  mdelay(100);
  i += 100;
}

int oops_setup(char* s) {
  if (!s) return -22;
  if (!strcmp(s, "panic")) panic_on_oops = 1;
  return 0;
}

}  // namespace

void bug_at(const char* file, int line) {
  printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
  __builtin_trap();
}

void panic_smp_self_stop() {
  for (;;) checkpoint();
}

void panic(const char* fmt, ...) {
  arch_local_irq_disable();
  if (!spin_trylock(&panic_lock)) panic_smp_self_stop();

  if (console_loglevel) console_loglevel = 15;
  bust_spinlocks(1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);

  smp_send_stop();
  console_flush_on_panic();
  kmsg_dump(KMSG_DUMP_PANIC);
  atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
  bust_spinlocks(0);

  if (!panic_blink) panic_blink = no_blink;
  int i = 0, next_blink = 0, state = 0;
  if (panic_timeout > 0) {
    printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
    for (i = 0; i < panic_timeout * 1000;) blink_step(i, next_blink, state);
  }
  if (panic_timeout != 0) emergency_restart();

  arch_local_irq_enable();
  for (i = 0;;) {
    blink_step(i, next_blink, state);
    // The blinking's clock starts again long before it could overflow.
    if (i >= (1 << 30)) {
      next_blink -= i;
      i = 0;
    }
  }
}

// ---- Taint --------------------------------------------------------------------

void add_taint(u32 flag, int lockdep_ok) {
  if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
    printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
  __atomic_fetch_or(&tainted_mask, 1u << flag, __ATOMIC_RELAXED);
}

int test_taint(u32 flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

u32 get_taint() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

const char* print_tainted() {
  u32 mask = get_taint();
  if (!mask) return "Not tainted";
  char* s = taint_buf;
  for (const char* t = "Tainted: "; *t;) *s++ = *t++;
  for (const taint_row& row : tnts) *s++ = (mask >> row.bit) & 1 ? row.set : row.clear;
  *s = 0;
  return taint_buf;
}

// ---- Oopses -------------------------------------------------------------------

namespace {

spinlock pause_on_oops_lock;
int pause_on_oops_flag;
int spin_counter;

void do_oops_enter_exit() {
  if (!pause_on_oops) return;
  u32 flags = spin_lock_irqsave(&pause_on_oops_lock);
  if (!pause_on_oops_flag) {
    pause_on_oops_flag = 1;
  } else if (!spin_counter) {
    // This CPU holds back the others for pause_on_oops seconds.
    spin_counter = pause_on_oops;
    do {
      spin_unlock(&pause_on_oops_lock);
      mdelay(1000);
      spin_lock(&pause_on_oops_lock);
    } while (--spin_counter);
    pause_on_oops_flag = 0;
  } else {
    while (spin_counter) {
      spin_unlock(&pause_on_oops_lock);
      mdelay(1);
      spin_lock(&pause_on_oops_lock);
    }
  }
  spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

}  // namespace

int oops_may_print() { return pause_on_oops_flag == 0; }

void oops_enter() {
  debug_locks_off();
  do_oops_enter_exit();
}

namespace {

// Each end marker takes the next id: the first is random, later ones count
// up. Warnings on both CPUs may end at once, hence the lock.
u64 next_oops_id() {
  spin_irqsave_guard guard(&oops_id_lock);
  if (!oops_id) get_random_bytes(&oops_id, sizeof(oops_id));
  else oops_id++;
  return oops_id;
}

}  // namespace

int init_oops_id() {
  next_oops_id();
  return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker() {
  u64 id = next_oops_id();
  printk(KERN_WARNING "---[ end trace %016llx ]---\n", static_cast<unsigned long long>(id));
}

void oops_exit() {
  do_oops_enter_exit();
  print_oops_end_marker();
  kmsg_dump(KMSG_DUMP_OOPS);
}

// ---- Warnings -----------------------------------------------------------------

namespace {

void warn_slowpath_common(const char* file, int line, void* caller, u32 taint, const char* fmt, va_list* args) {
  // Sources are named from the top of the tree. A compiler cache may hand
  // the compiler paths relative to the build directory instead, which the
  // build's prefix maps do not cover: their leading "../" are dropped.
  while (strncmp(file, "../", 3) == 0) file += 3;
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, caller);
  if (fmt) vprintk(fmt, *args);
  print_oops_end_marker();
  add_taint(taint, LOCKDEP_STILL_OK);
}

}  // namespace

void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
  va_end(args);
}

void warn_slowpath_fmt_taint(const char* file, int line, u32 taint, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  warn_slowpath_common(file, line, __builtin_return_address(0), taint, fmt, &args);
  va_end(args);
}

void warn_slowpath_null(const char* file, int line) {
  warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

early_param("oops", oops_setup);

}  // namespace zelvo
