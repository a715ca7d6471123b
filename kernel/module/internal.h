// What the parts of the module loader share among themselves.
#pragma once

#include <stddef.h>
#include <zelvo/module.h>
#include <zelvo/module_elf.h>
#include <zelvo/wait.h>

namespace zelvo {

// The working record of one load.
struct module_load_info {
  Elf32_Ehdr* hdr;
  u32 len;
  Elf32_Shdr* sechdrs;
  char* secstrings;
  char* strtab;
  u32 symoffs, stroffs;
  void* debug;
  unsigned int num_debug;
  struct {
    unsigned int sym, str, mod, vers, info, pcpu;
  } index;
};

// The placement value of a section laid out in the init area.
inline constexpr u32 INIT_OFFSET_MASK = 0x80000000u;

// Layout, areas and the kept symbols (layout.cpp).
int layout_sections(module* mod, module_load_info* info);
int layout_symtab(module* mod, module_load_info* info);
int move_module(module* mod, module_load_info* info);
void add_kallsyms(module* mod, const module_load_info* info);
void* module_alloc_update_bounds(unsigned long size);
// An area for module code and data, and its release.
void* module_alloc(unsigned long size);
void module_free(void* area, unsigned long size);
bool is_init_section_name(const char* name);

// The value of tag in the image's ".modinfo", or null.
const char* get_modinfo(const module_load_info* info, const char* tag);

// /sys/module/<name> of a module (sysfs.cpp): the modinfo copies, then the
// directory with its files, and its removal.
void setup_modinfo(module* mod, const module_load_info* info);
void free_modinfo(module* mod);
int mod_sysfs_setup(module* mod, const module_load_info* info, const kernel_param* kparam, unsigned int num_params);
void mod_sysfs_teardown(module* mod);

// Usage links and reference counters (unload.cpp).
int module_unload_init(module* mod);
void module_unload_free(module* mod);

// Tells the notifier chain that the module is going (main.cpp).
void module_notify_going(module* mod);

// Removes the record from modules and frees it with its areas (unload.cpp).
void free_module(module* mod);

// Waiters for a module of the same name or for an owner to finish loading.
extern waitqueue_head module_wq;

// Makes /proc/modules (start-up, device level).
int proc_modules_init();

}  // namespace zelvo
