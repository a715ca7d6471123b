// Boot options: the early pass, the hand-over of unknown words to the init
// program, and the options of the start-up code itself.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

extern "C" const zelvo::setup_param __start___setup[] __attribute__((weak));
extern "C" const zelvo::setup_param __stop___setup[] __attribute__((weak));

namespace zelvo {

const char* argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=zelvo", nullptr};
const char* execute_command;
const char* ramdisk_execute_command;
const char* panic_later;
const char* panic_param;
int reset_devices;

namespace {

char tmp_cmdline[COMMAND_LINE_SIZE];

// Tries the non-parameter word line ("name" or "name=value") on the
// boot-option records. True when a handler consumed it or an early record
// (already run in the early pass) names it.
bool obsolete_checksetup(char* line) {
  bool had_early_param = false;
  for (const setup_param* p = __start___setup; p < __stop___setup; p++) {
    size_t n = strlen(p->str);
    if (!parameqn(line, p->str, n)) continue;
    if (p->early) {
      if (line[n] == 0 || line[n] == '=') had_early_param = true;
    } else if (p->setup_func(line + n)) {
      return true;
    }
  }
  return had_early_param;
}

// Arguments collected before "init=" or "rdinit=" are forgotten.
void clear_init_args() {
  for (int i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
}

int rdinit_setup(char* str) {
  ramdisk_execute_command = str;
  clear_init_args();
  return 1;
}
__setup("rdinit=", rdinit_setup);

int init_setup(char* str) {
  execute_command = str;
  clear_init_args();
  return 1;
}
__setup("init=", init_setup);

int loglevel(char* str) {
  int newlevel;
  if (!str || !get_option(&str, &newlevel)) return -EINVAL;
  console_loglevel = newlevel;
  return 0;
}
early_param("loglevel", loglevel);

int quiet_kernel(char*) {
  console_loglevel = 4;
  return 0;
}
early_param("quiet", quiet_kernel);

int debug_kernel(char*) {
  console_loglevel = 10;
  return 0;
}
early_param("debug", debug_kernel);

int set_reset_devices(char*) {
  reset_devices = 1;
  return 1;
}
__setup("reset_devices", set_reset_devices);

}  // namespace

int do_early_param(char* param, char* val, const char* doing) {
  for (const setup_param* p = __start___setup; p < __stop___setup; p++) {
    bool match = (p->early && parameq(param, p->str)) ||
                 (!strcmp(param, "console") && !strcmp(p->str, "earlycon"));
    if (match && p->setup_func(val) != 0) printk(KERN_WARNING "Malformed early option '%s'\n", param);
  }
  return 0;
}

int parse_early_options(char* cmdline) { return parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param); }

void parse_early_param() {
  static bool done;
  if (done) return;
  strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
  parse_early_options(tmp_cmdline);
  done = true;
}

int repair_env_string(char* param, char* val, const char*) {
  if (!val) return 0;
  size_t len = strlen(param);
  if (val == param + len + 1) {
    val[-1] = '=';
  } else if (val == param + len + 2) {
    // The value was quoted: close the gap the opening quote leaves.
    val[-2] = '=';
    for (char* p = val - 1;; p++) {
      p[0] = p[1];
      if (!p[0]) break;
    }
  }
  return 0;
}

int unknown_bootoption(char* param, char* val, const char* doing) {
  repair_env_string(param, val, doing);
  // After the repair the word is one string; its value follows the first "=".
  const char* eq = val ? strchr(param, '=') : nullptr;
  if (obsolete_checksetup(param)) return 0;

  // module.param=value of a part that is not built in.
  const char* dot = strchr(param, '.');
  if (dot && (!eq || dot < eq)) return 0;
  if (panic_later) return 0;

  if (eq) {
    size_t name_len = static_cast<size_t>(eq - param) + 1;  // up to and including "="
    int i;
    for (i = 0; envp_init[i]; i++) {
      if (i == MAX_INIT_ENVS) {
        panic_later = "Too many boot env vars at `%s'";
        panic_param = param;
      }
      if (!strncmp(param, envp_init[i], name_len)) break;
    }
    envp_init[i] = param;
  } else {
    int i;
    for (i = 0; argv_init[i]; i++) {
      if (i == MAX_INIT_ARGS) {
        panic_later = "Too many boot init vars at `%s'";
        panic_param = param;
      }
    }
    argv_init[i] = param;
  }
  return 0;
}

}  // namespace zelvo
