// /sys/module: a directory per built-in part or module with parameters,
// the parameter files under its "parameters", and the built-in parts'
// version files.
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" const zelvo::module_version_attribute __start___modver[] __attribute__((weak));
extern "C" const zelvo::module_version_attribute __stop___modver[] __attribute__((weak));

namespace zelvo {

// One parameter file.
struct param_attribute {
  module_attribute mattr;
  const kernel_param* param;
};

// The parameter files of one directory: the group "parameters" over the
// entries, with its null-terminated pointer array kept beside them.
struct module_param_attrs {
  u32 num;
  attribute_group grp;
  param_attribute attrs[];
};

kset* module_kset;
bool module_sysfs_initialized;

namespace {

// The page a read of a file fills.
constexpr int SHOW_PAGE_SIZE = 4096;

param_attribute* to_param_attr(module_attribute* mattr) { return container_of(mattr, param_attribute, mattr); }
module_attribute* to_module_attr(attribute* attr) { return container_of(attr, module_attribute, attr); }

// Points the group's array at the entries, which may have moved.
void relink_param_attrs(module_param_attrs* mp) {
  if (!mp->grp.attrs) return;
  for (u32 i = 0; i < mp->num; i++) mp->grp.attrs[i] = &mp->attrs[i].mattr.attr;
  mp->grp.attrs[mp->num] = nullptr;
}

// Adds one entry to the directory's parameter files, enlarging the entries
// and the pointer array by one. -ENOMEM leaves the files as they were.
int add_sysfs_param(module_kobject* mk, const kernel_param* kp, const char* name) {
  u32 num = mk->mp ? mk->mp->num : 0;
  auto* mp = static_cast<module_param_attrs*>(
      krealloc(mk->mp, sizeof(module_param_attrs) + sizeof(param_attribute) * (num + 1), GFP_KERNEL));
  if (!mp) return -ENOMEM;
  if (!mk->mp) *mp = {0, {"parameters", nullptr, nullptr}};
  mk->mp = mp;
  auto** ptrs = static_cast<attribute**>(krealloc(mp->grp.attrs, sizeof(attribute*) * (num + 2), GFP_KERNEL));
  if (!ptrs) {
    relink_param_attrs(mp);
    return -ENOMEM;
  }
  mp->grp.attrs = ptrs;
  param_attribute& pa = mp->attrs[num];
  pa = {};
  pa.param = kp;
  pa.mattr.attr = {name, kp->perm};
  pa.mattr.show = param_attr_show;
  pa.mattr.store = param_attr_store;
  mp->num = num + 1;
  relink_param_attrs(mp);
  return 0;
}

void free_module_param_attrs(module_kobject* mk) {
  if (mk->mp) kfree(mk->mp->grp.attrs);
  kfree(mk->mp);
  mk->mp = nullptr;
}

int module_uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &module_ktype; }

const uevent_ops module_uevent_ops = {module_uevent_filter, nullptr, nullptr};

const sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store, nullptr};

ssize_t store_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&mk->kobj, action);
  return static_cast<ssize_t>(count);
}

// The directory of a built-in part, found or created; referenced for the
// caller. Null when it could not be added.
module_kobject* locate_module_kobject(const char* name) {
  if (kobject* kobj = kset_find_obj(module_kset, name)) return to_module_kobject(kobj);
  auto* mk = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  BUG_ON(!mk);
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
  if (!err) err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
  if (err) {
    kobject_put(&mk->kobj);
    printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    return nullptr;
  }
  // The directory of a built-in part stays for good: the set keeps the
  // first reference, the caller gets this one.
  kobject_get(&mk->kobj);
  return mk;
}

// Adds one built-in parameter file, rebuilding the directory's group; the
// boot cannot go on consistently without it.
void kernel_add_sysfs_param(const char* name, const kernel_param* kp, size_t name_skip) {
  module_kobject* mk = locate_module_kobject(name);
  if (!mk) return;
  if (mk->mp) sysfs_remove_group(&mk->kobj, &mk->mp->grp);
  BUG_ON(add_sysfs_param(mk, kp, kp->name + name_skip));
  BUG_ON(sysfs_create_group(&mk->kobj, &mk->mp->grp));
  kobject_uevent(&mk->kobj, KOBJ_ADD);
  kobject_put(&mk->kobj);
}

// The module name is the text before the first "." of the parameter's
// name, "kernel" for a name without one.
void param_sysfs_builtin() {
  const kernel_param* params = builtin_params_start();
  for (size_t i = 0; i < builtin_params_count(); i++) {
    const kernel_param* kp = &params[i];
    if (!kp->perm) continue;
    const char* dot = strchr(kp->name, '.');
    if (!dot) {
      kernel_add_sysfs_param("kernel", kp, 0);
      continue;
    }
    char modname[64];
    size_t len = static_cast<size_t>(dot - kp->name);
    BUG_ON(len >= sizeof(modname));
    memcpy(modname, kp->name, len);
    modname[len] = 0;
    kernel_add_sysfs_param(modname, kp, len + 1);
  }
}

void version_sysfs_builtin() {
  for (const module_version_attribute* vattr = __start___modver; vattr < __stop___modver; vattr++) {
    module_kobject* mk = locate_module_kobject(vattr->module_name);
    if (!mk) continue;
    int err = sysfs_create_file(&mk->kobj, &vattr->mattr.attr);
    (void)err;  // a second record for one part finds its file already there
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
  }
}

}  // namespace

ktype module_ktype = {nullptr, &module_sysfs_ops, nullptr, nullptr, nullptr};
module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr};

ssize_t module_attr_show(kobject* kobj, attribute* attr, char* buf) {
  module_attribute* mattr = to_module_attr(attr);
  if (!mattr->show) return -EIO;
  return mattr->show(mattr, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  module_attribute* mattr = to_module_attr(attr);
  if (!mattr->store) return -EIO;
  return mattr->store(mattr, to_module_kobject(kobj), buf, count);
}

ssize_t param_attr_show(module_attribute* mattr, module_kobject*, char* buf) {
  const kernel_param* kp = to_param_attr(mattr)->param;
  if (!kp->ops->get) return -EPERM;
  __kernel_param_lock();
  int count = kp->ops->get(buf, kp);
  __kernel_param_unlock();
  // A value that fills the page gets no newline rather than a write past it.
  if (count > 0 && count < SHOW_PAGE_SIZE - 1) {
    buf[count] = '\n';
    buf[++count] = 0;
  }
  return count;
}

ssize_t param_attr_store(module_attribute* mattr, module_kobject*, const char* buf, size_t len) {
  const kernel_param* kp = to_param_attr(mattr)->param;
  if (!kp->ops->set) return -EPERM;
  __kernel_param_lock();
  int err = kp->ops->set(buf, kp);
  __kernel_param_unlock();
  return err ? err : static_cast<ssize_t>(len);
}

ssize_t __modver_version_show(module_attribute* mattr, module_kobject*, char* buf) {
  auto* vattr = container_of(mattr, module_version_attribute, mattr);
  return snprintf(buf, SHOW_PAGE_SIZE, "%s\n", vattr->version);
}

int module_param_sysfs_setup(module* mod, const kernel_param* kparam, size_t num_params) {
  bool params = false;
  for (size_t i = 0; i < num_params; i++) {
    if (!kparam[i].perm) continue;
    if (int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name)) {
      free_module_param_attrs(&mod->mkobj);
      return err;
    }
    params = true;
  }
  if (!params) return 0;
  int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
  if (err) free_module_param_attrs(&mod->mkobj);
  return err;
}

void module_param_sysfs_remove(module* mod) {
  if (!mod->mkobj.mp) return;
  sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
  free_module_param_attrs(&mod->mkobj);
}

int param_sysfs_init() {
  module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
  if (!module_kset) {
    printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
    return -ENOMEM;
  }
  module_sysfs_initialized = true;
  version_sysfs_builtin();
  param_sysfs_builtin();
  return 0;
}
subsys_initcall(param_sysfs_init);

}  // namespace zelvo
