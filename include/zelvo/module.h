// Loadable modules. Only the fields read so far are declared.
#pragma once

#include <zelvo/kobject.h>
#include <zelvo/types.h>

namespace zelvo {

struct exception_table_entry;

struct module;

// ---- /sys/module ----------------------------------------------------------

struct module_kobject;
struct module_param_attrs;

// A file of a /sys/module/<name> directory.
struct module_attribute {
  attribute attr;
  ssize_t (*show)(module_attribute* mattr, module_kobject* mk, char* buf);
  ssize_t (*store)(module_attribute* mattr, module_kobject* mk, const char* buf, size_t count);
  void (*setup)(module* mod, const char* value);
  int (*test)(module* mod);
  void (*free)(module* mod);
};

// The directory /sys/module/<name> of a module or of a built-in part.
struct module_kobject {
  kobject kobj;
  module* mod;  // null for a built-in part
  module_param_attrs* mp;
};

struct module {
  // The module's exception table, sorted.
  unsigned int num_exentries;
  const exception_table_entry* extable;
  // The start-up code area, freed once the module is initialised.
  void* module_init;
  unsigned int init_text_size;
  // Its directory /sys/module/<name>.
  module_kobject mkobj;
};

inline module_kobject* to_module_kobject(kobject* kobj) { return container_of(kobj, module_kobject, kobj); }

// The kset "module" (/sys/module), its object type and whether it exists yet.
extern kset* module_kset;
extern ktype module_ktype;
extern bool module_sysfs_initialized;

// Dispatch a read or write of a /sys/module file to the file's own
// operation; -EIO when it has none.
ssize_t module_attr_show(kobject* kobj, attribute* attr, char* buf);
ssize_t module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count);

// The "uevent" file: the written action name is sent as a uevent.
extern module_attribute module_uevent;

// The "version" file of a built-in part, from its table record.
struct module_version_attribute {
  module_attribute mattr;
  const char* module_name;
  const char* version;
};

ssize_t __modver_version_show(module_attribute* mattr, module_kobject* mk, char* buf);

// Records the version of a built-in part for /sys/module/<modname>/version.
#define MODULE_VERSION_BUILTIN(id, modname, ver)                                                       \
  static const ::zelvo::module_version_attribute __modver_##id                                         \
      __attribute__((used, section("__modver"), aligned(alignof(::zelvo::module_version_attribute)))) = \
          {{{"version", 0444}, ::zelvo::__modver_version_show, nullptr, nullptr, nullptr, nullptr}, modname, ver}

}  // namespace zelvo
