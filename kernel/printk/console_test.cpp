// Consoles: choosing them, handing over from the boot console, and which
// levels reach them.
#include <zelvo/console.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "log_capture.h"

namespace zelvo {
namespace {

struct sink {
  char text[4096];
  size_t len;
  void reset() { len = 0, text[0] = 0; }
};
sink boot_out, real_out;
char setup_options[32];

void append(sink& s, const char* text, u32 len) {
  // Keeps the newest text when the sink is full.
  if (len >= sizeof(s.text)) return;
  if (s.len + len >= sizeof(s.text)) s.len = 0;
  memcpy(s.text + s.len, text, len);
  s.len += len;
  s.text[s.len] = 0;
}

void boot_write(console*, const char* text, u32 len) { append(boot_out, text, len); }
void real_write(console*, const char* text, u32 len) { append(real_out, text, len); }

tty_driver* fake_device(console*, int* index) {
  *index = 0;
  return reinterpret_cast<tty_driver*>(&real_out);
}

int record_setup(console*, char* options) {
  strlcpy(setup_options, options ? options : "(none)", sizeof(setup_options));
  return 0;
}

console boot_con = {"tboot", boot_write, nullptr, nullptr, nullptr, nullptr, nullptr,
                    CONSOLE_REPLAY | CONSOLE_BOOT, -1, 0, nullptr, nullptr};
console real_con = {"ttyT", real_write, nullptr, fake_device, nullptr, record_setup, nullptr,
                    CONSOLE_REPLAY, -1, 0, nullptr, nullptr};

// A test that chooses consoles starts from no choice, as a boot does before
// its command line is read, and puts back the choice it found.
struct no_console_choice {
  console_choice saved = console_choice_get();
  no_console_choice() { console_choice_set(console_choice{}); }
  ~no_console_choice() { console_choice_set(saved); }
};

void main_pass(const char* text) {
  static char line[256];
  strlcpy(line, text, sizeof(line));
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
}

bool has(const sink& s, const char* text) { return log_capture::contains(s.text, text); }

KTEST(console, boot_console_replays_then_hands_over_to_the_chosen_console) {
  no_console_choice choice;
  set_cpu_online(0, true);
  int saved_level = console_loglevel;
  console_loglevel = 7;
  if (cont.len && !cont.flushed) printk("\n");
  printk(KERN_INFO "before any console\n");

  boot_out.reset();
  register_console(&boot_con);
  KEXPECT(boot_con.flags & CONSOLE_ENABLED);
  KEXPECT(has(boot_out, "before any console\n"));
  KEXPECT(has(boot_out, "bootconsole [tboot0] enabled\n"));

  main_pass("console=ttyT1,9600");
  KEXPECT_EQ(console_set_on_cmdline, 1);
  real_out.reset();
  boot_out.reset();
  register_console(&real_con);
  KEXPECT_STREQ(setup_options, "9600");
  KEXPECT_EQ(real_con.index, 1);
  KEXPECT(real_con.flags & CONSOLE_DEV);
  KEXPECT(console_drivers == &real_con);
  KEXPECT(!has(real_out, "before any console"));  // the boot console showed it already
  KEXPECT(has(real_out, "console [ttyT1] enabled, bootconsole disabled\n"));
  // Both usually drive one line: the notice goes out once, on the new console.
  KEXPECT(!has(boot_out, "bootconsole disabled"));
  KEXPECT(!boot_con.next && console_drivers->next == nullptr);
  int index = -1;
  KEXPECT(console_device(&index) == reinterpret_cast<tty_driver*>(&real_out));

  // The console level filters what is printed, never what is stored.
  real_out.reset();
  console_loglevel = 4;
  u64 seq = log_capture::mark();
  printk(KERN_INFO "quiet info\n");
  printk(KERN_WARNING "quiet warning\n");
  printk(KERN_ERR "loud error\n");
  KEXPECT_STREQ(real_out.text, "loud error\n");
  KEXPECT_STREQ(log_capture::since(seq), "quiet info\nquiet warning\nloud error\n");
  ignore_loglevel = true;
  printk(KERN_DEBUG "debug anyway\n");
  ignore_loglevel = false;
  KEXPECT(has(real_out, "debug anyway\n"));

  // A line built from fragments reaches the console once, whole.
  console_loglevel = 7;
  real_out.reset();
  printk("frag1 ");
  printk("frag2\n");
  printk(KERN_INFO "next\n");
  KEXPECT_STREQ(real_out.text, "frag1 frag2\nnext\n");

  // A holder stopped by a panic never prints what came in behind it: the
  // panic's flush does, and leaves the lock free for the lines after it.
  real_out.reset();
  KEXPECT(console_trylock());
  printk(KERN_EMERG "stranded notice\n");
  KEXPECT(!has(real_out, "stranded notice"));
  console_flush_on_panic();
  KEXPECT_STREQ(real_out.text, "stranded notice\n");
  printk(KERN_EMERG "after the flush\n");
  KEXPECT(has(real_out, "after the flush\n"));
  KEXPECT(console_trylock());
  console_unlock();

  KEXPECT_EQ(unregister_console(&real_con), 0);
  KEXPECT_EQ(unregister_console(&real_con), 1);
  KEXPECT(console_drivers == nullptr);
  console_loglevel = saved_level;
}

KTEST(console, console_option_forms) {
  no_console_choice choice;
  const struct {
    const char* option;
    const char* name;
    int index;
    const char* options;
  } cases[] = {
      {"console=ttyT2,115200n8", "ttyT", 2, "115200n8"},
      {"console=ttyT3", "ttyT", 3, "(none)"},
      {"console=\"ttyT4,a b\"", "ttyT", 4, "a b"},
  };
  for (auto& c : cases) {
    main_pass(c.option);
    console con = {"ttyT", real_write, nullptr, nullptr, nullptr, record_setup, nullptr, 0, -1, 0, nullptr, nullptr};
    register_console(&con);
    KEXPECT(con.flags & CONSOLE_ENABLED);
    KEXPECT_EQ(con.index, c.index);
    KEXPECT_STREQ(setup_options, c.options);
    unregister_console(&con);
  }
  // A digit first means a serial line.
  main_pass("console=1,9600");
  KEXPECT_EQ(update_console_cmdline("ttyS", 1, "ttyS", 1, nullptr), 0);
  main_pass("console=uart,mmio,0x10400b00");
  KEXPECT_EQ(update_console_cmdline("uart", 0, "ttyS", 0, nullptr), 0);
  KEXPECT_EQ(update_console_cmdline("uart", 0, "ttyS", 0, nullptr), -1);
  // An overlong name is cut: 11 characters are read, 7 kept.
  main_pass("console=abcdefghijklmnop1");
  KEXPECT_EQ(update_console_cmdline("abcdefg", 0, "ttyS", 0, nullptr), 0);
}

}  // namespace
}  // namespace zelvo
