// The boot-option passes: which word becomes what.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "../kernel/printk/log_capture.h"

namespace zelvo {
namespace {

char line[COMMAND_LINE_SIZE];

void reset_init_vectors() {
  for (auto& a : argv_init) a = nullptr;
  for (auto& e : envp_init) e = nullptr;
  argv_init[0] = "init";
  envp_init[0] = "HOME=/";
  envp_init[1] = "TERM=zelvo";
  execute_command = ramdisk_execute_command = panic_later = panic_param = nullptr;
}

int main_pass(const char* text) {
  strlcpy(line, text, sizeof(line));
  return parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1,
                    unknown_bootoption);
}

void early_pass(const char* text) {
  strlcpy(line, text, sizeof(line));
  parse_early_options(line);
}

struct vector_case {
  const char* line;
  const char* argv[4];  // from slot 1, NULL-terminated
  const char* envp[4];  // from slot 0
  const char* init;
};

KTEST(bootoptions, words_reach_init_as_arguments_or_environment) {
  const vector_case cases[] = {
      {"foo=bar baz", {"baz"}, {"HOME=/", "TERM=zelvo", "foo=bar"}, nullptr},
      {"HOME=/root", {}, {"HOME=/root", "TERM=zelvo"}, nullptr},
      {"nosuchmod.x=1 x=a.b nosuchmod.flag", {}, {"HOME=/", "TERM=zelvo", "x=a.b"}, nullptr},
      {"single init=/bin/sh", {}, {"HOME=/", "TERM=zelvo"}, "/bin/sh"},
      {"init=/bin/sh single", {"single"}, {"HOME=/", "TERM=zelvo"}, "/bin/sh"},
      {"-- a", {"--", "a"}, {"HOME=/", "TERM=zelvo"}, nullptr},
      {"foo=\"a b\" \"two words\"", {"two words"}, {"HOME=/", "TERM=zelvo", "foo=a b"}, nullptr},
      {"  quiet   loglevel=3 rest  ", {"rest"}, {"HOME=/", "TERM=zelvo"}, nullptr},
      {"TERM=vt100 TERM=dumb", {}, {"HOME=/", "TERM=dumb"}, nullptr},
  };
  for (const vector_case& c : cases) {
    reset_init_vectors();
    KEXPECT_EQ(main_pass(c.line), 0);
    KEXPECT_STREQ(argv_init[0], "init");
    for (int i = 0; i < 4; i++) {
      if (!KEXPECT_STREQ(argv_init[i + 1], c.argv[i]) || !c.argv[i]) break;
    }
    for (int i = 0; i < 4; i++) {
      if (!KEXPECT_STREQ(envp_init[i], c.envp[i]) || !c.envp[i]) break;
    }
    KEXPECT_STREQ(execute_command, c.init);
    KEXPECT(!panic_later);
  }
  reset_init_vectors();
}

KTEST(bootoptions, builtin_parameters_are_set_and_bad_values_stop_the_pass) {
  reset_init_vectors();
  bool saved = initcall_debug;
  KEXPECT_EQ(main_pass("initcall-debug a"), 0);
  KEXPECT(initcall_debug);
  KEXPECT_STREQ(argv_init[1], "a");

  initcall_debug = false;
  reset_init_vectors();
  u64 seq = log_capture::mark();
  KEXPECT_EQ(main_pass("initcall_debug=2 after=1 later"), -22);
  KEXPECT(!initcall_debug);
  KEXPECT(log_capture::contains(log_capture::since(seq), "Booting kernel: `2' invalid for parameter `initcall_debug'"));
  KEXPECT(!envp_init[2]);
  KEXPECT(!argv_init[1]);
  initcall_debug = saved;
  reset_init_vectors();
}

KTEST(bootoptions, too_many_arguments_defer_a_panic) {
  char text[512];
  const int arg_counts[] = {32, 33};
  for (int words : arg_counts) {
    reset_init_vectors();
    size_t len = 0;
    for (int i = 1; i <= words; i++) len += static_cast<size_t>(snprintf(text + len, sizeof(text) - len, "a%d ", i));
    main_pass(text);
    if (words == 32) {
      KEXPECT(!panic_later);
      KEXPECT_STREQ(argv_init[32], "a32");
      KEXPECT(!argv_init[33]);
    } else {
      KEXPECT_STREQ(panic_later, "Too many boot init vars at `%s'");
      KEXPECT_STREQ(panic_param, "a33");
    }
  }
  reset_init_vectors();
}

KTEST(bootoptions, too_many_environment_strings_defer_a_panic) {
  char text[1024];
  const int env_counts[] = {31, 32};
  for (int words : env_counts) {
    reset_init_vectors();
    size_t len = 0;
    for (int i = 1; i <= words; i++) len += static_cast<size_t>(snprintf(text + len, sizeof(text) - len, "v%d=1 ", i));
    main_pass(text);
    if (words == 31) {
      KEXPECT(!panic_later);
      KEXPECT_STREQ(envp_init[32], "v31=1");
    } else {
      KEXPECT_STREQ(panic_later, "Too many boot env vars at `%s'");
      KEXPECT_STREQ(panic_param, "v32=1");
    }
  }
  reset_init_vectors();
}

KTEST(bootoptions, malformed_words_are_handled_safely) {
  const char* lines[] = {"\"", "a=\"", "=x", "\"\"", "x=\"\" y", "log_buf_len", "console", "init", "  \t "};
  for (const char* l : lines) {
    reset_init_vectors();
    early_pass(l);
    KEXPECT_EQ(main_pass(l), 0);
    KEXPECT(!panic_later);
  }
  reset_init_vectors();
  main_pass("a=\"");
  KEXPECT_STREQ(envp_init[2], "a=");
  reset_init_vectors();
}

KTEST(bootoptions, early_options_set_the_console_level) {
  int saved = console_loglevel;
  struct {
    const char* line;
    int level;
  } cases[] = {{"quiet loglevel=7", 7}, {"loglevel=7 quiet", 4}, {"debug", 10}, {"loglevel=0x3", 3}};
  for (auto& c : cases) {
    console_loglevel = 7;
    early_pass(c.line);
    KEXPECT_EQ(console_loglevel, c.level);
  }

  console_loglevel = 5;
  u64 seq = log_capture::mark();
  early_pass("loglevel=abc oops");
  KEXPECT_EQ(console_loglevel, 5);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "Malformed early option 'loglevel'"));
  KEXPECT(log_capture::contains(log, "Malformed early option 'oops'"));

  early_pass("oops=other");
  KEXPECT_EQ(panic_on_oops, 0);
  early_pass("oops=panic");
  KEXPECT_EQ(panic_on_oops, 1);
  panic_on_oops = 0;
  console_loglevel = saved;
}

}  // namespace
}  // namespace zelvo
