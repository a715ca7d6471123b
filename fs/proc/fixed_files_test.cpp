// The fixed /proc files: each is found in the tree and reads its text,
// and whole-text files grow their buffer and pass writes to their owner.
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "ktest_proc.h"

namespace zelvo {
namespace {

proc_dir_entry* find_child(const char* name) {
  for (proc_dir_entry* de = proc_root.subdir; de; de = de->next)
    if (!strcmp(de->name, name)) return de;
  return nullptr;
}

// Whether text is "<seconds>.<2 digits> <seconds>.<2 digits>\n".
bool uptime_shape(const char* t) {
  for (int field = 0; field < 2; ++field) {
    if (*t < '0' || *t > '9') return false;
    while (*t >= '0' && *t <= '9') ++t;
    if (*t++ != '.') return false;
    for (int i = 0; i < 2; ++i, ++t)
      if (*t < '0' || *t > '9') return false;
    if (*t++ != (field ? '\n' : ' ')) return false;
  }
  return *t == 0;
}

// The node, created by its initcall when start-up did not run it.
proc_dir_entry* fixed_file(const char* name, int (*init)()) {
  ktest::proc_mnt();
  if (!find_child(name)) init();
  return find_child(name);
}

// Texts are read into simulated RAM, where user copies can reach them.
struct text_buffer {
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  static constexpr size_t SIZE = 16384;
  ~text_buffer() { kfree(text); }
};

KTEST(proc_files, each_file_reads_its_text) {
  // The uptime is read from timekeeping: the jiffies clock will do.
  if (!timekeeper_state.clock) timekeeping_init();
  text_buffer tb;
  char* text = tb.text;
  struct {
    const char* name;
    int (*init)();
    const char* contains;
  } files[] = {
      {"version", proc_version_init, "Zelvo version "},
      {"uptime", proc_uptime_init, "."},
      {"softirqs", proc_softirqs_init, "\n       TIMER:"},
      {"meminfo", proc_meminfo_init, "VmallocTotal:     524084 kB\n"},
      {"interrupts", proc_interrupts_init, "ERR:"},
      {"consoles", proc_consoles_init, ""},
      {"cpuinfo", proc_cpuinfo_init, "processor\t\t: 0\n"},
  };
  for (const auto& c : files) {
    proc_dir_entry* de = fixed_file(c.name, c.init);
    KASSERT(de != nullptr);
    KEXPECT_EQ(de->mode, S_IFREG | 0444);
    ktest::proc_open_file o(de);
    KEXPECT_EQ(o.open_result, 0);
    memset(text, 0, text_buffer::SIZE);
    ssize_t n = o.read(text, text_buffer::SIZE - 1);
    KEXPECT(n >= 0);
    KEXPECT(strstr(text, c.contains) != nullptr);
    if (n > 0) KEXPECT_EQ(text[n - 1], '\n');
    if (!strcmp(c.name, "uptime")) KEXPECT(uptime_shape(text));
  }
}

KTEST(proc_files, interrupts_have_one_header_then_rows_then_the_summary) {
  ktest::proc_open_file o(fixed_file("interrupts", proc_interrupts_init));
  text_buffer tb;
  char* text = tb.text;
  ssize_t n = o.read(text, text_buffer::SIZE - 1);
  KASSERT(n > 0);
  text[n] = 0;
  KEXPECT(!strncmp(text, "           CPU0", 15));
  KEXPECT(strstr(strchr(text, '\n'), "CPU0") == nullptr);  // one header line
  const char* err = strstr(text, "ERR:");
  KASSERT(err != nullptr);
  KEXPECT(strchr(err, '\n') == text + n - 1);  // the summary is the last line
}

void write_nowhere(console*, const char*, u32) {}

KTEST(proc_files, consoles_show_hooks_and_flags_in_fixed_columns) {
  proc_dir_entry* de = fixed_file("consoles", proc_consoles_init);
  KASSERT(de != nullptr);
  console serial = {};
  strlcpy(serial.name, "ttyS", sizeof(serial.name));
  serial.write = write_nowhere;
  serial.flags = CONSOLE_ENABLED | CONSOLE_DEV | CONSOLE_REPLAY;
  // Shown alone: the list is swapped for the time of the read.
  console* saved = console_drivers;
  console_drivers = &serial;
  char text[64] = {};
  ssize_t n;
  {
    ktest::proc_open_file o(de);
    n = o.read(text, sizeof(text) - 1);
  }
  console_drivers = saved;
  KEXPECT_EQ(n, 34);
  KEXPECT_STREQ(text, "ttyS0                -W- (EC p  )\n");
}

int big_show(char* buf, int size) {
  int len = 0;
  for (int i = 0; i < 600 && len < size - 1; ++i) len += scnprintf(buf + len, static_cast<size_t>(size - len), "%09d\n", i);
  return len;
}
char stored[32];
ssize_t note_store(u32 buffer, size_t count) {
  char text[sizeof(stored)] = {};  // user copies need simulated RAM: the stack
  if (copy_from_user(text, buffer, static_cast<u32>(count < sizeof(text) - 1 ? count : sizeof(text) - 1)))
    return -EFAULT;
  memcpy(stored, text, sizeof(stored));
  return static_cast<ssize_t>(count);
}
const proc_text_ops big_ops = {.show = big_show, .store = note_store};

KTEST(proc_files, whole_text_files_grow_and_pass_writes) {
  ktest::proc_mnt();
  proc_dir_entry* de = proc_create_text("zt_text", 0600, &big_ops);
  KASSERT(de != nullptr);
  {
    ktest::proc_open_file o(de);
    text_buffer tb;
    char* text = tb.text;
    KEXPECT_EQ(o.read(text, text_buffer::SIZE), 6000);
    KEXPECT(!memcmp(text + 5990, "000000599\n", 10));
    char req[] = "size-64 8 4 0";
    KEXPECT_EQ(o.f.f_op->write(&o.f, __user_copy_kaddr(req), 13, &o.f.f_pos), 13);
    KEXPECT_STREQ(stored, "size-64 8 4 0");
  }
  remove_proc_entry("zt_text", nullptr);
}

}  // namespace
}  // namespace zelvo
