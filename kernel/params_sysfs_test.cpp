// /sys/module: the built-in parts' directories, their parameter and version
// files, reads and writes through the files, and a loaded module's files.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

int zs_n = 3;
const char* zs_s = "default";
int zs_hidden;
int zs_ro = 9;

__module_param_call("ztest_sysfs.n", ztest_sysfs_n, param_ops_int, &zs_n, 0644, -1);
__module_param_call("ztest_sysfs.s", ztest_sysfs_s, param_ops_charp, &zs_s, 0644, -1);
__module_param_call("ztest_sysfs.hidden", ztest_sysfs_hidden, param_ops_int, &zs_hidden, 0, -1);
__module_param_call("ztest_sysfs_ro", ztest_sysfs_ro, param_ops_int, &zs_ro, 0444, -1);
MODULE_VERSION_BUILTIN(ztest_sysfs, "ztest_sysfs", "1.2");

// The directory is built once per run, as at boot.
void ensure_module_sysfs() {
  if (!module_sysfs_initialized) KEXPECT_EQ(param_sysfs_init(), 0);
}

// The entry at /sys/module/<mod>/<dir>/<name> (dir may be null), or null.
sysfs_dirent* module_entry(const char* mod, const char* dir, const char* name) {
  sysfs_dirent* sd = sysfs_get_dirent(sysfs_get_dirent(nullptr, nullptr, "module"), nullptr, mod);
  if (sd && dir) sd = sysfs_get_dirent(sd, nullptr, dir);
  return sd ? sysfs_get_dirent(sd, nullptr, name) : nullptr;
}

char page[4096];

// A read or write of a /sys/module file as the file system makes it:
// through the object type's operations with the file's attribute.
ssize_t access_file(const char* mod, const char* dir, const char* name, const char* write) {
  sysfs_dirent* sd = module_entry(mod, dir, name);
  kobject* kobj = kset_find_obj(module_kset, mod);
  if (!sd || !kobj) return -ENOENT;
  auto* attr = const_cast<attribute*>(sd->s_attr.attr);
  ssize_t ret = write ? kobj->ktype->sysfs_ops->store(kobj, attr, write, strlen(write))
                      : kobj->ktype->sysfs_ops->show(kobj, attr, page);
  kobject_put(kobj);
  return ret;
}

KTEST(param_sysfs, builtin_parts_get_directories_with_their_files) {
  ensure_module_sysfs();
  const struct {
    const char *mod, *dir, *name;
    u16 mode;  // 0: no such file
  } cases[] = {
      {"ztest_sysfs", "parameters", "n", 0644},
      {"ztest_sysfs", "parameters", "s", 0644},
      {"ztest_sysfs", "parameters", "hidden", 0},
      {"ztest_sysfs", nullptr, "version", 0444},
      {"ztest_sysfs", nullptr, "uevent", 0200},
      {"kernel", "parameters", "ztest_sysfs_ro", 0444},
      {"kernel", "parameters", "initcall_debug", 0644},
      {"printk", "parameters", "time", 0644},
  };
  for (auto& c : cases) {
    sysfs_dirent* sd = module_entry(c.mod, c.dir, c.name);
    KEXPECT_EQ(sd ? sd->s_mode & 07777 : 0, c.mode);
  }
  KEXPECT(module_entry("kernel", "parameters", "printk.time") == nullptr);
}

KTEST(param_sysfs, writes_set_through_the_type_and_bad_values_change_nothing) {
  ensure_module_sysfs();
  KEXPECT_EQ(access_file("ztest_sysfs", "parameters", "n", "5\n"), 2);
  KEXPECT_EQ(zs_n, 5);
  KEXPECT_EQ(access_file("ztest_sysfs", "parameters", "n", nullptr), 2);
  KEXPECT_STREQ(page, "5\n");
  KEXPECT_EQ(access_file("ztest_sysfs", "parameters", "n", "5x"), -EINVAL);
  KEXPECT_EQ(access_file("ztest_sysfs", "parameters", "n", "99999999999"), -ERANGE);
  KEXPECT_EQ(zs_n, 5);

  char text[] = "hello";
  KEXPECT_EQ(access_file("ztest_sysfs", "parameters", "s", text), 5);
  text[0] = 'j';  // the writer's buffer does not outlive the write
  KEXPECT_STREQ(zs_s, "hello");

  KEXPECT_EQ(access_file("kernel", "parameters", "ztest_sysfs_ro", nullptr), 2);
  KEXPECT_STREQ(page, "9\n");
  KEXPECT_EQ(access_file("ztest_sysfs", nullptr, "version", nullptr), 4);
  KEXPECT_STREQ(page, "1.2\n");
  KEXPECT_EQ(access_file("eeprom_93cx6", nullptr, "version", nullptr), 4);
  KEXPECT_STREQ(page, "1.0\n");
  // Files without the operation: the dispatch refuses.
  KEXPECT_EQ(access_file("ztest_sysfs", nullptr, "version", "2.0"), -EIO);
  KEXPECT_EQ(access_file("ztest_sysfs", nullptr, "uevent", nullptr), -EIO);
}

KTEST(param_sysfs, uevent_file_sends_named_actions_only) {
  ensure_module_sysfs();
  u64 seq = uevent_seqnum;
  KEXPECT_EQ(access_file("ztest_sysfs", nullptr, "uevent", "change\n"), 7);
  KEXPECT_EQ(uevent_seqnum, seq + 1);
  KEXPECT_EQ(access_file("ztest_sysfs", nullptr, "uevent", "bogus"), 5);
  KEXPECT_EQ(uevent_seqnum, seq + 1);
}

const param_ops write_only_ops = {param_set_int, nullptr, nullptr};

KTEST(param_sysfs, loaded_module_parameters_come_and_go) {
  ensure_module_sysfs();
  int x = 1, y = 2;
  const kernel_param table[] = {
      {"x", &param_ops_int, 0600, -1, {&x}},
      {"y", &param_ops_int, 0, -1, {&y}},
      {"w", &write_only_ops, 0200, -1, {&x}},
  };
  static module mod;
  mod.mkobj = {};
  mod.mkobj.mod = &mod;
  mod.mkobj.kobj.kset = module_kset;
  KASSERT_EQ(kobject_init_and_add(&mod.mkobj.kobj, &module_ktype, nullptr, "ztest_mod"), 0);

  KEXPECT_EQ(module_param_sysfs_setup(&mod, table, array_size(table)), 0);
  KEXPECT_EQ(module_entry("ztest_mod", "parameters", "x")->s_mode & 07777, 0600);
  KEXPECT(module_entry("ztest_mod", "parameters", "y") == nullptr);
  KEXPECT_EQ(access_file("ztest_mod", "parameters", "x", "0x10"), 4);
  KEXPECT_EQ(x, 16);
  KEXPECT_EQ(access_file("ztest_mod", "parameters", "w", nullptr), -EPERM);

  module_param_sysfs_remove(&mod);
  KEXPECT(module_entry("ztest_mod", nullptr, "parameters") == nullptr);
  KEXPECT(mod.mkobj.mp == nullptr);
  kobject_put(&mod.mkobj.kobj);
}

}  // namespace
}  // namespace zelvo
