// The init program search: a failing "rdinit=" or "init=" program is
// reported and the search goes on; the first program that runs ends it.
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "../fs/ktest_exec.h"

namespace zelvo {
namespace {

struct search_case {
  const char* rdinit;
  const char* init;
  bool runs;
  const char* log;
};

int search(ktest::exec_request*, u32, u32) { return run_init_programs() ? 0 : -ENOENT; }

KTEST(init_program, failures_are_reported_and_the_search_goes_on) {
  const search_case cases[] = {
      {"/missing", "/exec_hello", true, "Failed to execute /missing\n"},
      {nullptr, "/nothing", false, "Failed to execute /nothing.  Attempting defaults...\n"},
      {"/exec_hello", "/nothing", true, ""},
  };
  const char* saved_rdinit = ramdisk_execute_command;
  const char* saved_init = execute_command;
  for (const search_case& c : cases) {
    ktest::exec_env env;
    env.files.add("exec_hello", ktest::exec_hello_image, ktest::exec_hello_image_size);
    file* out = env.files.open_capture("out");
    ktest::exec_request r = {};
    r.root = env.files.m.mnt;
    r.stdout_file = out;
    r.action = search;
    ramdisk_execute_command = c.rdinit;
    execute_command = c.init;
    u64 mark = ktest::log_mark();
    KEXPECT(ktest::run_exec(&r));
    __fput_sync(out);
    KEXPECT_EQ(r.result, c.runs ? 0 : -ENOENT);
    KEXPECT_STREQ(ktest::captured.text, c.runs ? "hello from a file\n" : "");
    KEXPECT_STREQ(ktest::log_since(mark), c.log);
  }
  ramdisk_execute_command = saved_rdinit;
  execute_command = saved_init;
  argv_init[0] = "init";
}

}  // namespace
}  // namespace zelvo
