// The script format: the first line's interpreter and argument, the new
// argument list, and the nesting limit.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>

#include "ktest_exec.h"

namespace zelvo {
namespace {

using namespace ktest::mips;
using ktest::elf_builder;

constexpr u32 FAULT_CODE[] = {lw(A0, 0, ZERO), nop};

struct script_case {
  const char* line;
  const char* interp;    // the interpreter the line names
  const char* argument;  // its argument, or null
  int error;
};

// The interpreter name of the long line: cut at byte 127 of the line.
constexpr char CUT_NAME[] =
    "/yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
    "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
static_assert(sizeof CUT_NAME == 126);

const script_case CASES[] = {
    {"#!/interp\n", "/interp", nullptr, 0},
    {"#! /interp prog -x  \nmore", "/interp", "prog -x", 0},
    {"#!/interp\targ\n", "/interp", "arg", 0},
    {"#!  \t \n", nullptr, nullptr, -ENOEXEC},
    {"#!/yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy z\n",
     CUT_NAME, nullptr, 0},
};

KTEST(binfmt_script, the_first_line_names_the_interpreter_and_one_argument) {
  ktest::exec_env env;
  elf_builder interp(FAULT_CODE, 2);
  env.files.add("interp", interp.image, interp.size);
  env.files.add(CUT_NAME + 1, interp.image, interp.size);
  int i = 0;
  for (const script_case& c : CASES) {
    char name[8], path[8];
    snprintf(name, sizeof name, "s%d", i);
    snprintf(path, sizeof path, "/s%d", i++);
    env.files.add(name, c.line, static_cast<u32>(strlen(c.line)));
    ktest::exec_request r = {};
    r.root = env.files.m.mnt;
    r.path = path;
    r.argv[0] = path;
    r.argv[1] = "a";
    r.argv[2] = "b";
    r.argc = 3;
    r.envc = -1;
    KEXPECT(ktest::run_exec(&r));
    bool ok = KEXPECT_EQ(r.result, c.error);
    if (!c.error) {
      // interpreter, its argument, the script's path, the caller's
      // arguments from the second one on
      const ktest::new_program& s = r.seen;
      const char* want[5];
      u32 n = 0;
      want[n++] = c.interp;
      if (c.argument) want[n++] = c.argument;
      want[n++] = path;
      want[n++] = "a";
      want[n++] = "b";
      ok &= KEXPECT_EQ(s.argc, n);
      for (u32 k = 0; k < n; ++k) ok &= KEXPECT_STREQ(s.argv[k], want[k]);
      ok &= KEXPECT_STREQ(s.comm, name);
    }
    if (!ok) printk(KERN_ERR "case: %s\n", c.line);
  }
}

KTEST(binfmt_script, a_script_that_runs_itself_ends_at_the_nesting_limit) {
  ktest::exec_env env;
  const char loop[] = "#!/loop\n";
  env.files.add("loop", loop, sizeof loop - 1);
  ktest::exec_request r = {};
  r.root = env.files.m.mnt;
  r.path = "/loop";
  r.argc = -1;
  r.envc = -1;
  KEXPECT(ktest::run_exec(&r));
  KEXPECT_EQ(r.result, -ELOOP);
}

}  // namespace
}  // namespace zelvo
