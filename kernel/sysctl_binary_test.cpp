// The binary sysctl call: path translation, the converters between binary
// values and the rows' text, the argument checks and the deprecation report.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

namespace zelvo {
namespace {

struct sysctl_args_record {
  u32 name;
  s32 nlen;
  u32 oldval;
  u32 oldlenp;
  u32 newval;
  u32 newlen;
  u32 unused[4];
};

u32 uaddr(const void* p) { return p ? __user_copy_kaddr(p) : 0; }

// One call with kernel buffers standing in for the caller's memory.
s32 call_n(const int* names, int nlen, void* oldval, u32* oldlenp, const void* newval = nullptr, u32 newlen = 0) {
  sysctl_args_record args = {uaddr(names), nlen, uaddr(oldval), uaddr(oldlenp), uaddr(newval), newlen, {}};
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  s32 result = sys_sysctl(uaddr(&args));
  set_fs(saved);
  return result;
}

template <size_t N>
s32 call(const int (&names)[N], void* oldval, u32* oldlenp, const void* newval = nullptr, u32 newlen = 0) {
  return call_n(names, static_cast<int>(N), oldval, oldlenp, newval, newlen);
}

ctl_table string_row(const char* name, char* data, int size, u16 mode = 0644) {
  return {name, data, size, mode, nullptr, proc_dostring, nullptr, nullptr, nullptr};
}

KTEST(sysctl_binary, strings_and_node_addresses_move_between_binary_and_text) {
  char node_name[16] = "abc";
  char node_address[16] = "1.5";
  ctl_table table[] = {string_row("node_name", node_name, 16), string_row("node_address", node_address, 16), {}};
  ctl_table_header* head = register_sysctl("net/decnet", table);
  KASSERT(head != nullptr);
  char old[16];
  memset(old, 'x', sizeof(old));
  u32 oldlen = sizeof(old);
  KEXPECT_EQ(call({3, 15, 3}, old, &oldlen), 0);
  KEXPECT_EQ(oldlen, 3u);  // the trailing newline became a NUL and is not counted
  KEXPECT_STREQ(old, "abc");
  char text[4] = "xyz";
  KEXPECT_EQ(call({3, 15, 3}, nullptr, nullptr, text, 3), 0);
  KEXPECT_STREQ(node_name, "xyz");

  u16 address = 0;
  oldlen = 4;
  KEXPECT_EQ(call({3, 15, 2}, &address, &oldlen), 0);
  KEXPECT_EQ(address, 1029u);
  KEXPECT_EQ(oldlen, 2u);
  u16 written = 2 << 10 | 7;
  KEXPECT_EQ(call({3, 15, 2}, nullptr, nullptr, &written, 2), 0);
  KEXPECT_STREQ(node_address, "2.7");
  KEXPECT_EQ(call({3, 15, 2}, nullptr, nullptr, &written, 4), -EINVAL);
  oldlen = 1;
  KEXPECT_EQ(call({3, 15, 2}, &address, &oldlen), -EINVAL);
  const char* const bad_addresses[] = {"15", "64.1", "1.1024", "a.b"};
  for (const char* bad : bad_addresses) {
    strcpy(node_address, bad);
    oldlen = 2;
    KEXPECT_EQ(call({3, 15, 2}, &address, &oldlen), -EIO);
    KEXPECT_EQ(oldlen, 2u);  // unchanged on failure
  }
  unregister_sysctl_table(head);
}

KTEST(sysctl_binary, integer_vectors_and_identifiers_become_words_and_bytes) {
  int pool[2] = {4096, -1};
  char boot_id[40] = "01234567-89ab-cdef-0123-456789abcdef";
  ctl_table table[] = {{"poolsize", pool, sizeof(pool), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
                       string_row("boot_id", boot_id, 40), {}};
  ctl_table_header* head = register_sysctl("kernel/random", table);
  KASSERT(head != nullptr);
  u32 words[4] = {};
  u32 oldlen = 16;
  KEXPECT_EQ(call({1, 40, 1}, words, &oldlen), 0);
  KEXPECT_EQ(oldlen, 4u);  // "-1" is not a decimal number: the vector ends after the first word
  KEXPECT_EQ(words[0], 4096u);
  u32 newval[2] = {7, 4294967295u};  // kernel-window memory: not a constant
  KEXPECT_EQ(call({1, 40, 1}, nullptr, nullptr, newval, 8), 0);
  KEXPECT_EQ(pool[0], 7);
  KEXPECT_EQ(pool[1], -1);
  oldlen = 4;
  KEXPECT_EQ(call({1, 40, 1}, words, &oldlen, newval, 4), 0);  // reads before it writes
  KEXPECT_EQ(words[0], 7u);
  KEXPECT_EQ(oldlen, 4u);

  u8 uuid[16] = {};
  oldlen = 32;
  KEXPECT_EQ(call({1, 40, 5}, uuid, &oldlen), 0);
  KEXPECT_EQ(oldlen, 16u);
  KEXPECT_EQ(uuid[0], 0x01);
  KEXPECT_EQ(uuid[15], 0xef);
  oldlen = 4;
  memset(uuid, 0, sizeof(uuid));
  KEXPECT_EQ(call({1, 40, 5}, uuid, &oldlen), 0);
  KEXPECT_EQ(oldlen, 4u);
  KEXPECT_EQ(uuid[4], 0);
  strcpy(boot_id, "0123456");
  KEXPECT_EQ(call({1, 40, 5}, uuid, &oldlen), -EIO);
  unregister_sysctl_table(head);
}

KTEST(sysctl_binary, names_that_do_not_lead_to_a_file_are_refused) {
  int forwarding = 1;
  ctl_table table[] = {{"forwarding", &forwarding, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
                       {}};
  // A directory of a protocol this kernel does not have, so that no
  // subsystem an earlier test brought up has registered the file already.
  ctl_table_header* head = register_sysctl("net/decnet/conf/loopback", table);
  KASSERT(head != nullptr);
  u32 value = 0, oldlen = 4;
  KEXPECT_EQ(call({3, 15, 10, -2, 5}, &value, &oldlen), 0);
  KEXPECT_EQ(value, 1u);
  KEXPECT_EQ(call({3, 15, 10, -2, 5}, nullptr, nullptr, &value, 4), -EACCES);
  KEXPECT_EQ(call({3, 15, 10, -2, 5, 99, 99}, &value, &oldlen), 0);  // integers after a leaf are ignored

  struct {
    int name[5];
    int nlen;
    s32 result;
  } cases[] = {  // kernel-window memory: not a constant
      {{1, 15}, 0, -ENOTDIR},     {{1, 15}, 11, -ENOTDIR},         {{1, 15}, -1, -ENOTDIR},
      {{1}, 1, -ENOTDIR},         {{1, 9999}, 2, -ENOTDIR},        {{3, 5, 16, 0, 1}, 5, -ENOTDIR},
      {{9, 1}, 2, -ENOTDIR},      {{1, 30}, 2, -ENOENT},  // no such file in this kernel
  };
  for (const auto& c : cases) {
    oldlen = 4;
    KEXPECT_EQ(call_n(c.name, c.nlen, &value, &oldlen), c.result);
    KEXPECT_EQ(oldlen, 4u);
  }
  // Neither value: the name is translated and nothing opened.
  KEXPECT_EQ(call({1, 30}, nullptr, nullptr), 0);
  KEXPECT_EQ(call({1, 30}, &value, nullptr), -EFAULT);
  unregister_sysctl_table(head);
}

KTEST(sysctl_binary, a_fault_on_the_callers_memory_fails_the_call) {
  int names[2] = {1, 30};
  u32 oldlen = 4, value = 0;
  sysctl_args_record args = {uaddr(names), 2, uaddr(&value), uaddr(&oldlen), 0, 0, {}};
  u32 saved = get_fs();
  set_fs(USER_DS);  // the kernel buffers are now beyond the caller's reach
  KEXPECT_EQ(sys_sysctl(uaddr(&args)), -EFAULT);
  set_fs(saved);
  KEXPECT_EQ(oldlen, 4u);
}

KTEST(sysctl_binary, each_name_is_reported_once_except_the_kernel_version) {
  int saved_interval = printk_ratelimit_state.interval;
  printk_ratelimit_state.interval = 0;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(call({7249, 8}, nullptr, nullptr), 0);
  KEXPECT(strstr(ktest::log_since(mark), "used the deprecated sysctl system call with 7249.8.\n") != nullptr);
  mark = ktest::log_mark();
  KEXPECT_EQ(call({7249, 8}, nullptr, nullptr), 0);
  KEXPECT_EQ(call({1, 4}, nullptr, nullptr), 0);
  KEXPECT(strstr(ktest::log_since(mark), "deprecated sysctl") == nullptr);
  printk_ratelimit_state.interval = saved_interval;
}

}  // namespace
}  // namespace zelvo
