// Loadable modules: the module record, the export tables, references and
// the module list.
#pragma once

#include <stddef.h>
#include <asm/module.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/module_elf.h>
#include <zelvo/types.h>

namespace zelvo {

struct exception_table_entry;
struct kernel_param;
struct task_struct;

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
  kobject* drivers_dir;  // "drivers": links to the drivers it provides, made on first need
};

// The state of a module record.
enum module_state : u32 {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,
  MODULE_STATE_GOING = 2,
  MODULE_STATE_UNFORMED = 3,
};

// Module taint bits (module::taints), the kernel's taint numbers.
inline constexpr u32 MODULE_TAINT_FORCED = 1u << 1;
inline constexpr u32 MODULE_TAINT_CRAP = 1u << 10;
inline constexpr u32 MODULE_TAINT_OOT = 1u << 12;

inline constexpr int MODULE_NAME_LEN = 60;

// The module record as a module's object file carries it in
// ".gnu.linkonce.this_module": the loader reads the name, and after
// relocation the init and exit functions, from this layout.
struct module_image_record {
  u32 state;
  u32 list[2];
  char name[MODULE_NAME_LEN];
  u8 unused0[188 - 72];
  u32 init;
  u8 unused1[312 - 192];
  u32 exit;
  u32 refs;
};
static_assert(sizeof(module_image_record) == 320);
static_assert(offsetof(module_image_record, name) == 12);
static_assert(offsetof(module_image_record, init) == 188);
static_assert(offsetof(module_image_record, exit) == 312);

// A record of an export table: the symbol's value and its name. The
// kernel's tables hold native pointers; a module's tables (in its core area)
// hold the 32-bit form below.
struct export_entry {
  const void* value;
  const char* name;
};

// An export record of a module, as the module's object file lays it out.
struct module_export_entry {
  u32 value;
  u32 name;  // kernel address of the NUL-terminated name
};
static_assert(sizeof(module_export_entry) == 8);

// Gets then puts of one CPU; neither ever goes down.
struct module_ref_counts {
  u32 incs;
  u32 decs;
};

// A use of one module's exports by another.
struct module_usage_link {
  list_head source_list;  // in the used module's users
  list_head target_list;  // in the using module's uses
  module* source;         // the using module
  module* target;         // the used module
};

struct module {
  // The module's exception table, sorted.
  unsigned int num_extable;
  exception_table_entry* extable;
  // The start-up area, freed once the module is initialised.
  void* init_base;
  unsigned int init_text_size;
  // Its directory /sys/module/<name>.
  module_kobject mkobj;

  module_state state;
  list_head list;  // in modules
  char name[MODULE_NAME_LEN];

  module_attribute* modinfo_attrs;
  const char* version;
  const char* srcversion;
  kobject* holders_dir;

  // Export tables, each sorted by name, with their CRC sections.
  const module_export_entry* syms;
  const u32* crcs;
  unsigned int num_syms;
  const module_export_entry* syms2;
  const u32* crcs2;
  unsigned int num_syms2;
  const module_export_entry* syms3;
  const u32* crcs3;
  unsigned int num_syms3;

  kernel_param* params;
  unsigned int num_params;

  // Kernel addresses of the init and exit functions, 0 when absent.
  u32 init;
  u32 exit;

  void* core_base;
  unsigned int init_size;
  unsigned int core_size;
  unsigned int core_text_size;
  unsigned int init_ro_size;
  unsigned int core_ro_size;

  mod_arch_specific arch;
  u32 taints;

  // Symbols for address lookup: the full table while loading, the kept core
  // symbols after init. st_info holds the type letter.
  Elf32_Sym* symtab;
  Elf32_Sym* core_symtab;
  unsigned int num_symtab;
  unsigned int core_num_syms;
  char* strtab;
  char* core_strtab;

  void* sect_attrs;
  void* notes_attrs;
  char* args;

  void* percpu_base;
  unsigned int percpu_size;

  list_head users;  // module_usage_link::source_list of modules using this one
  list_head uses;   // module_usage_link::target_list of modules this one uses
  task_struct* waiter;
  module_ref_counts* refs;  // one pair per possible CPU
  unsigned int num_verbose;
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

// ---- The module list and loading -----------------------------------------

struct mutex;
struct notifier_block;
struct seq_file;
struct seq_operations;

extern list_head modules;
extern mutex module_mutex;
extern int modules_disabled;
extern const char vermagic[];
extern unsigned long module_addr_min, module_addr_max;

// Flags of a load: skip "__versions"; treat "vermagic" as absent.
inline constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
inline constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;

// Module notifier events.
inline constexpr u32 MODULE_EVENT_LIVE = 0;
inline constexpr u32 MODULE_EVENT_COMING = 1;
inline constexpr u32 MODULE_EVENT_GOING = 2;

int register_module_notifier(notifier_block* nb);
int unregister_module_notifier(notifier_block* nb);

// -EPERM unless the caller may load and unload modules.
int may_init_module();

// Links the module image [image, image + len) (kernel memory from vmalloc,
// freed here whatever happens) into the kernel and runs its init function;
// uargs is the user address of the argument string.
int load_module(void* image, u32 len, u32 uargs, int flags);

s32 sys_init_module(u32 umod, u32 len, u32 uargs);
// Loads the module held in the file of descriptor fd; flags may skip the
// symbol versions and the version magic.
s32 sys_finit_module(s32 fd, u32 uargs, s32 flags);
s32 sys_delete_module(u32 name_user, u32 flags);

// The formed module of that name (the caller holds module_mutex), or null;
// find_module_all may also return one still being formed.
module* find_module(const char* name);
module* find_module_all(const char* name, bool even_unformed);

// ---- Exported symbols -------------------------------------------------------

// Finds an export of the kernel or of a formed module by name: true with its
// value (a kernel address for a module's export) and owner (null for the
// kernel).
bool find_symbol(const char* name, module** owner, unsigned long* value);

// Calls fn for each export table, the kernel's first, until it returns
// nonzero; returns that value.
struct export_table {
  module* owner;  // null for the kernel's own tables
  const export_entry* kernel;  // exactly one of these is set
  const module_export_entry* mod;
  unsigned int count;
};
int each_symbol_section(int (*fn)(const export_table* table, void* data), void* data);

// The kernel's own export tables, sorted by name at start-up.
void sort_kernel_exports();

// Records an export of the kernel: EXPORT_SYMBOL in the first table,
// EXPORT_SYMBOL_GPL in the second.
#define __EXPORT_SYMBOL(sym, sec)                                                                         \
  static const char __kstrtab_##sym[] __attribute__((section("__ksymtab_strings"), used)) = #sym;        \
  static ::zelvo::export_entry __ksymtab_##sym __attribute__((section(sec), used, aligned(sizeof(void*)))) = { \
      reinterpret_cast<const void*>(&sym), __kstrtab_##sym}
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "__ksymtab")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "__ksymtab_gpl")

// ---- References -------------------------------------------------------------

void __module_get(module* mod);
bool try_module_get(module* mod);
void module_put(module* mod);
unsigned long module_refcount(module* mod);
int ref_module(module* a, module* b);
unsigned long __symbol_get(const char* name);
void __symbol_put(const char* name);
// Puts the module whose text holds addr (an address from __symbol_get);
// nothing for the kernel's own text.
void symbol_put_addr(unsigned long addr);
// Puts mod and ends the calling kernel thread with code.
[[noreturn]] void __module_put_and_exit(module* mod, long code);

// The flag text of /proc/modules ("(O+)" and the like) in buf; returns buf.
char* module_flags(module* mod, char* buf);
// Logs "Modules linked in:" and the loaded modules.
void print_modules();
extern char last_unloaded_module[MODULE_NAME_LEN + 1];

// The lines of /proc/modules, one per formed module, under module_mutex.
extern const seq_operations modules_op;

// ---- Addresses in modules -----------------------------------------------------

module* __module_address(unsigned long addr);
module* __module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);

}  // namespace zelvo
