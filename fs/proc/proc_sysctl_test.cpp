// The sysctl registry: table checks, directories made and removed with
// their tables, nested tables, duplicate names, permissions, links from
// another set, and unregistration waiting for callers inside a table.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "../../kernel/ktest_process.h"
#include "../../kernel/locking/lock_test_util.h"

namespace zelvo {
namespace {

int value_a = 1, value_b = 2, value_c = 3;

ctl_table file_row(const char* name, int* data, u16 mode = 0644) {
  return {name, data, sizeof(int), mode, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
}

// The row at path, or the lookup's error.
long lookup_error(const char* path) {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path(path, &row);
  if (IS_ERR(head)) return PTR_ERR(head);
  sysctl_head_finish(head);
  return 0;
}

int* lookup_data(const char* path) {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path(path, &row);
  if (IS_ERR(head)) return nullptr;
  sysctl_head_finish(head);
  return static_cast<int*>(row->data);
}

KTEST(proc_sysctl, a_table_lives_under_its_path_until_unregistered) {
  ctl_table table[] = {file_row("a", &value_a), file_row("b", &value_b), {}};
  ctl_table_header* head = register_sysctl("ktest//one/two/", table);
  KASSERT(head != nullptr);
  KEXPECT_EQ(lookup_data("ktest/one/two/a"), &value_a);
  KEXPECT_EQ(lookup_data("/ktest/one/two/b"), &value_b);
  KEXPECT_EQ(lookup_error("ktest/one/two/c"), -ENOENT);
  KEXPECT_EQ(lookup_error("ktest/one/two/a/x"), -ENOTDIR);
  unregister_sysctl_table(head);
  // The directories made for it go with the last table under them.
  KEXPECT_EQ(lookup_error("ktest/one/two/a"), -ENOENT);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
  unregister_sysctl_table(nullptr);
}

KTEST(proc_sysctl, the_check_reports_every_problem_and_refuses_the_table) {
  struct {
    ctl_table row;
    const char* message;
  } const cases[] = {
      {{"h", &value_a, sizeof(int), 0644, nullptr, nullptr, nullptr, nullptr, nullptr}, "No proc_handler"},
      {{"m", &value_a, sizeof(int), 0755, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, "bogus .mode 0755"},
      {{"l", &value_a, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr}, "No maxlen"},
      {{"n", nullptr, sizeof(int), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr}, "No data"},
  };
  ctl_table child[] = {file_row("x", &value_a), {}};
  ctl_table dir_row = {"c", nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr};
  for (const auto& c : cases) {
    ctl_table table[] = {c.row, {}};
    u64 mark = ktest::log_mark();
    KEXPECT(__register_sysctl_table(&sysctl_table_root.default_set, "ktest", table) == nullptr);
    char expected[96];
    snprintf(expected, sizeof(expected), "sysctl table check failed: ktest/%s %s\n", c.row.procname, c.message);
    KEXPECT(strstr(ktest::log_since(mark), expected) != nullptr);
  }
  ctl_table table[] = {dir_row, {}};
  u64 mark = ktest::log_mark();
  KEXPECT(__register_sysctl_table(&sysctl_table_root.default_set, "ktest", table) == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "sysctl table check failed: ktest/c Not a file\n") != nullptr);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
}

KTEST(proc_sysctl, a_duplicate_name_fails_the_second_registration_whole) {
  ctl_table first[] = {file_row("name", &value_a), {}};
  ctl_table second[] = {file_row("other", &value_b), file_row("name", &value_c), {}};
  ctl_table_header* head = register_sysctl("ktest/foo", first);
  KASSERT(head != nullptr);
  u64 mark = ktest::log_mark();
  KEXPECT(register_sysctl("ktest/foo", second) == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "sysctl duplicate entry: /ktest/foo//name\n") != nullptr);
  KEXPECT_EQ(lookup_error("ktest/foo/other"), -ENOENT);  // the rows before it are gone too
  KEXPECT_EQ(lookup_data("ktest/foo/name"), &value_a);
  // A file in the way of a directory.
  mark = ktest::log_mark();
  KEXPECT(register_sysctl("ktest/foo/name/deeper", second) == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "sysctl could not get directory: /ktest/foo//name -20\n") != nullptr);
  unregister_sysctl_table(head);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
}

KTEST(proc_sysctl, nested_tables_register_each_directory_and_unregister_as_one) {
  ctl_table inner[] = {file_row("c", &value_c), {}};
  ctl_table mixed[] = {file_row("a", &value_a), {"sub", nullptr, 0, 0555, inner, nullptr, nullptr, nullptr, nullptr},
                       file_row("b", &value_b), {}};
  ctl_table top[] = {{"nest", nullptr, 0, 0555, mixed, nullptr, nullptr, nullptr, nullptr}, {}};
  const sysctl_path path[] = {{"ktest"}, {""}};
  ctl_table_header* head = register_sysctl_paths(path, top);
  KASSERT(head != nullptr);
  KEXPECT_EQ(lookup_data("ktest/nest/a"), &value_a);
  KEXPECT_EQ(lookup_data("ktest/nest/b"), &value_b);
  KEXPECT_EQ(lookup_data("ktest/nest/sub/c"), &value_c);
  unregister_sysctl_table(head);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
  // A single chain of directories is one table.
  ctl_table chain[] = {{"nest", nullptr, 0, 0555, inner, nullptr, nullptr, nullptr, nullptr}, {}};
  head = register_sysctl_paths(path, chain);
  KASSERT(head != nullptr);
  KEXPECT_EQ(lookup_data("ktest/nest/c"), &value_c);
  unregister_sysctl_table(head);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
}

KTEST(proc_sysctl, permissions_follow_the_row_mode_by_user_and_group) {
  ktest::test_task t;
  struct {
    u32 euid, egid;
    u16 mode;
    int op;
    int result;
  } const cases[] = {
      {0, 0, 0444, MAY_WRITE, -EACCES},   {0, 0, 0644, MAY_WRITE, 0},        {0, 0, 0200, MAY_READ, -EACCES},
      {5, 0, 0640, MAY_READ, 0},          {5, 0, 0604, MAY_READ, -EACCES},   {5, 5, 0604, MAY_READ, 0},
      {5, 5, 0640, MAY_READ, -EACCES},    {5, 5, 0666, MAY_WRITE, 0},
  };
  for (const auto& c : cases) {
    ktest::change_creds([&](cred* nw) {
      nw->euid = kuid_t{c.euid};
      nw->egid = kgid_t{c.egid};
    });
    ctl_table row = file_row("p", &value_a, c.mode);
    KEXPECT_EQ(sysctl_perm(&sysctl_table_root, &row, c.op), c.result);
  }
  // A read or write the row's mode denies fails without calling the handler.
  ctl_table table[] = {file_row("ro", &value_a, 0444), {}};
  ctl_table_header* head = register_sysctl("ktest", table);
  KASSERT(head != nullptr);
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  char buf[8] = "9";
  s64 pos = 0;
  KEXPECT_EQ(proc_sys_call_handler(head, &table[0], __user_copy_kaddr(buf), 1, &pos, 1), -EPERM);
  KEXPECT_EQ(proc_sys_call_handler(head, &table[0], __user_copy_kaddr(buf), 8, &pos, 0), 2);
  KEXPECT_EQ(buf[0], '1');
  set_fs(saved);
  unregister_sysctl_table(head);
}

// A second root whose set is shown in the main tree through links.
sysctl_root other_root = {};

KTEST(proc_sysctl, rows_of_another_set_are_reached_through_links) {
  ctl_table base[] = {file_row("mine", &value_a), {}};
  ctl_table_header* base_head = register_sysctl("ktest/shared", base);
  KASSERT(base_head != nullptr);
  setup_sysctl_set(&other_root.default_set, &other_root, nullptr);
  ctl_table extra[] = {file_row("theirs", &value_b), {}};
  ctl_table_header* head = __register_sysctl_table(&other_root.default_set, "ktest/shared", extra);
  KASSERT(head != nullptr);
  KEXPECT_EQ(lookup_data("ktest/shared/theirs"), &value_b);
  unregister_sysctl_table(head);
  KEXPECT_EQ(lookup_error("ktest/shared/theirs"), -ENOENT);
  retire_sysctl_set(&other_root.default_set);
  unregister_sysctl_table(base_head);
}

struct unregistration {
  ctl_table_header* head;
  u32 done;
};

void unregister_on_cpu1(void* arg) {
  auto* u = static_cast<unregistration*>(arg);
  unregister_sysctl_table(u->head);
  locktest::store(&u->done, 1);
}

KTEST(proc_sysctl, unregistration_waits_for_a_caller_inside_the_table) {
  thread_union* stack = locktest::new_stack();
  KASSERT(stack != nullptr);
  ctl_table table[] = {file_row("busy", &value_a), {}};
  unregistration u = {register_sysctl("ktest", table), 0};
  KASSERT(u.head != nullptr);
  ctl_table* row;
  ctl_table_header* inside = sysctl_lookup_path("ktest/busy", &row);
  KASSERT(!IS_ERR(inside));
  KASSERT(ktest::start_on_cpu(1, stack, unregister_on_cpu1, &u));
  // Once unregistration has begun, nobody new gets in.
  KEXPECT(locktest::wait_until([] { return lookup_error("ktest/busy") == -ENOENT; }));
  for (int i = 0; i < 20000; ++i) checkpoint();
  KEXPECT_EQ(locktest::load(&u.done), 0u);
  sysctl_head_finish(inside);
  KEXPECT(locktest::wait_until([&] { return locktest::load(&u.done) != 0; }));
  KEXPECT(ktest::wait_for_cpu(1, locktest::PATIENCE));
  locktest::free_stack(stack);
  KEXPECT_EQ(lookup_error("ktest"), -ENOENT);
}

}  // namespace
}  // namespace zelvo
