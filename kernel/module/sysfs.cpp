// /sys/module/<name> of a loaded module: its attribute files, its "holders"
// directory with links to the modules that use it, its "sections" files
// and the raw bytes of its note sections in "notes". The directory object,
// its kset and the "parameters" files belong to the parameter code.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

// The page a read of a file fills.
constexpr int SHOW_PAGE_SIZE = 4096;

ssize_t show_string(char* buf, const char* s) { return snprintf(buf, SHOW_PAGE_SIZE, "%s\n", s); }

ssize_t show_modinfo_version(module_attribute*, module_kobject* mk, char* buf) {
  return show_string(buf, mk->mod->version);
}
void setup_modinfo_version(module* mod, const char* s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int modinfo_version_exists(module* mod) { return mod->version != nullptr; }
void free_modinfo_version(module* mod) {
  kfree(mod->version);
  mod->version = nullptr;
}

ssize_t show_modinfo_srcversion(module_attribute*, module_kobject* mk, char* buf) {
  return show_string(buf, mk->mod->srcversion);
}
void setup_modinfo_srcversion(module* mod, const char* s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int modinfo_srcversion_exists(module* mod) { return mod->srcversion != nullptr; }
void free_modinfo_srcversion(module* mod) {
  kfree(mod->srcversion);
  mod->srcversion = nullptr;
}

ssize_t show_initstate(module_attribute*, module_kobject* mk, char* buf) {
  const char* state = "unknown";
  switch (mk->mod->state) {
    case MODULE_STATE_LIVE: state = "live"; break;
    case MODULE_STATE_COMING: state = "coming"; break;
    case MODULE_STATE_GOING: state = "going"; break;
    default: break;
  }
  return show_string(buf, state);
}

ssize_t show_coresize(module_attribute*, module_kobject* mk, char* buf) {
  return snprintf(buf, SHOW_PAGE_SIZE, "%u\n", mk->mod->core_size);
}

ssize_t show_initsize(module_attribute*, module_kobject* mk, char* buf) {
  return snprintf(buf, SHOW_PAGE_SIZE, "%u\n", mk->mod->init_size);
}

ssize_t show_taint(module_attribute*, module_kobject* mk, char* buf) {
  char letters[4];
  char* p = letters;
  if (mk->mod->taints & MODULE_TAINT_OOT) *p++ = 'O';
  if (mk->mod->taints & MODULE_TAINT_FORCED) *p++ = 'F';
  if (mk->mod->taints & MODULE_TAINT_CRAP) *p++ = 'C';
  *p = 0;
  return show_string(buf, letters);
}

ssize_t show_refcnt(module_attribute*, module_kobject* mk, char* buf) {
  return snprintf(buf, SHOW_PAGE_SIZE, "%lu\n", module_refcount(mk->mod));
}

module_attribute modinfo_version = {{"version", 0444}, show_modinfo_version, nullptr, setup_modinfo_version,
                                    modinfo_version_exists, free_modinfo_version};
module_attribute modinfo_srcversion = {{"srcversion", 0444}, show_modinfo_srcversion, nullptr,
                                       setup_modinfo_srcversion, modinfo_srcversion_exists, free_modinfo_srcversion};
module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr};

// The files of a module directory, in the order of creation and removal.
module_attribute* const modinfo_table[] = {&module_uevent,     &modinfo_version,  &modinfo_srcversion,
                                           &modinfo_initstate, &modinfo_coresize, &modinfo_initsize,
                                           &modinfo_taint,     &modinfo_refcnt};
constexpr unsigned int MODINFO_COUNT = sizeof(modinfo_table) / sizeof(modinfo_table[0]);

// ---- "sections" ----

struct module_sect_attr {
  module_attribute mattr;
  char* name;
  u32 address;
};

struct module_sect_attrs {
  attribute_group grp;
  unsigned int nsections;
  module_sect_attr attrs[];
};

ssize_t module_sect_show(module_attribute* mattr, module_kobject*, char* buf) {
  auto* sattr = container_of(mattr, module_sect_attr, mattr);
  return snprintf(buf, SHOW_PAGE_SIZE, "0x%pK\n", from_kaddr(sattr->address));
}

void free_sect_attrs(module_sect_attrs* sect_attrs) {
  for (unsigned int i = 0; i < sect_attrs->nsections; i++) kfree(sect_attrs->attrs[i].name);
  kfree(sect_attrs);
}

void add_sect_attrs(module* mod, const module_load_info* info) {
  unsigned int nloaded = 0;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
    if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size) nloaded++;
  size_t size = sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr);
  auto* sect_attrs = static_cast<module_sect_attrs*>(kzalloc(size + (nloaded + 1) * sizeof(attribute*), GFP_KERNEL));
  if (!sect_attrs) return;
  auto** gattr = reinterpret_cast<attribute**>(reinterpret_cast<char*>(sect_attrs) + size);
  sect_attrs->grp.name = "sections";
  sect_attrs->grp.attrs = gattr;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    const Elf32_Shdr& sec = info->sechdrs[i];
    if (!(sec.sh_flags & SHF_ALLOC) || !sec.sh_size) continue;
    module_sect_attr& sattr = sect_attrs->attrs[sect_attrs->nsections];
    sattr.address = sec.sh_addr;
    sattr.name = kstrdup(info->secstrings + sec.sh_name, GFP_KERNEL);
    if (!sattr.name) {
      free_sect_attrs(sect_attrs);
      return;
    }
    sect_attrs->nsections++;
    sattr.mattr.show = module_sect_show;
    sattr.mattr.attr = {sattr.name, 0444};
    *gattr++ = &sattr.mattr.attr;
  }
  *gattr = nullptr;
  if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp)) {
    free_sect_attrs(sect_attrs);
    return;
  }
  mod->sect_attrs = sect_attrs;
}

// ---- Notes ------------------------------------------------------------------------------

struct module_notes_attrs {
  kobject* dir;
  unsigned int notes;
  bin_attribute attrs[];
};

// Reads of a note file copy from the note section; sysfs keeps the range
// within the section's size.
ssize_t module_notes_read(file*, kobject*, bin_attribute* attr, char* buf, s64 pos, size_t count) {
  memcpy(buf, static_cast<const char*>(attr->private_data) + pos, count);
  return static_cast<ssize_t>(count);
}

void free_notes_attrs(module_notes_attrs* notes_attrs, unsigned int added) {
  if (notes_attrs->dir) {
    while (added-- > 0) sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[added]);
    kobject_put(notes_attrs->dir);
  }
  kfree(notes_attrs);
}

bool is_loaded_section(const Elf32_Shdr& sec) { return (sec.sh_flags & SHF_ALLOC) && sec.sh_size; }

// One binary file per allocated note section, named as in "sections".
void add_notes_attrs(module* mod, const module_load_info* info) {
  auto* sect_attrs = static_cast<module_sect_attrs*>(mod->sect_attrs);
  if (!sect_attrs) return;
  unsigned int notes = 0;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
    if (is_loaded_section(info->sechdrs[i]) && info->sechdrs[i].sh_type == SHT_NOTE) ++notes;
  if (!notes) return;
  auto* notes_attrs = static_cast<module_notes_attrs*>(
      kzalloc(sizeof(module_notes_attrs) + notes * sizeof(bin_attribute), GFP_KERNEL));
  if (!notes_attrs) return;
  notes_attrs->notes = notes;
  bin_attribute* nattr = notes_attrs->attrs;
  unsigned int loaded = 0;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    const Elf32_Shdr& sec = info->sechdrs[i];
    if (!is_loaded_section(sec)) continue;
    if (sec.sh_type == SHT_NOTE) {
      nattr->attr = {sect_attrs->attrs[loaded].name, 0444};
      nattr->size = sec.sh_size;
      nattr->private_data = from_kaddr(sec.sh_addr);
      nattr->read = module_notes_read;
      ++nattr;
    }
    ++loaded;
  }
  notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
  if (!notes_attrs->dir) {
    free_notes_attrs(notes_attrs, 0);
    return;
  }
  for (unsigned int i = 0; i < notes; ++i) {
    if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
      free_notes_attrs(notes_attrs, i);
      return;
    }
  }
  mod->notes_attrs = notes_attrs;
}

void remove_notes_attrs(module* mod) {
  auto* notes_attrs = static_cast<module_notes_attrs*>(mod->notes_attrs);
  if (!notes_attrs) return;
  free_notes_attrs(notes_attrs, notes_attrs->notes);
  mod->notes_attrs = nullptr;
}

// ---- Holders ----------------------------------------------------------------------------

// A link named after mod in the "holders" directory of each module it uses.
void add_usage_links(module* mod) {
  mutex_lock(&module_mutex);
  module_usage_link* use;
  list_for_each_entry(use, &mod->uses, target_list) sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
  mutex_unlock(&module_mutex);
}

void del_usage_links(module* mod) {
  mutex_lock(&module_mutex);
  module_usage_link* use;
  list_for_each_entry(use, &mod->uses, target_list) sysfs_remove_link(use->target->holders_dir, mod->name);
  mutex_unlock(&module_mutex);
}

void remove_sect_attrs(module* mod) {
  auto* sect_attrs = static_cast<module_sect_attrs*>(mod->sect_attrs);
  if (!sect_attrs) return;
  sysfs_remove_group(&mod->mkobj.kobj, &sect_attrs->grp);
  free_sect_attrs(sect_attrs);
  mod->sect_attrs = nullptr;
}

int module_add_modinfo_attrs(module* mod) {
  mod->modinfo_attrs = static_cast<module_attribute*>(kzalloc((MODINFO_COUNT + 1) * sizeof(module_attribute),
                                                              GFP_KERNEL));
  if (!mod->modinfo_attrs) return -ENOMEM;
  module_attribute* temp = mod->modinfo_attrs;
  for (module_attribute* attr : modinfo_table) {
    if (attr->test && !attr->test(mod)) continue;
    *temp = *attr;
    if (int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr)) return err;
    ++temp;
  }
  return 0;
}

void module_remove_modinfo_attrs(module* mod) {
  for (module_attribute* attr = mod->modinfo_attrs; attr && attr->attr.name; ++attr)
    if (attr->free) attr->free(mod);
  kfree(mod->modinfo_attrs);
  mod->modinfo_attrs = nullptr;
}

void drop_directory(module* mod) {
  kobject_put(&mod->mkobj.kobj);
}

}  // namespace

void setup_modinfo(module* mod, const module_load_info* info) {
  for (module_attribute* attr : modinfo_table)
    if (attr->setup) attr->setup(mod, get_modinfo(info, attr->attr.name));
}

void free_modinfo(module* mod) {
  for (module_attribute* attr : modinfo_table)
    if (attr->free) attr->free(mod);
}

int mod_sysfs_setup(module* mod, const module_load_info* info, const kernel_param* kparam, unsigned int num_params) {
  if (!module_sysfs_initialized) {
    printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
    return -EINVAL;
  }
  if (kobject* kobj = kset_find_obj(module_kset, mod->name)) {
    printk(KERN_ERR "%s: module is already loaded\n", mod->name);
    kobject_put(kobj);
    return -EINVAL;
  }
  mod->mkobj = {};
  mod->mkobj.mod = mod;
  mod->mkobj.kobj.kset = module_kset;
  if (int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name)) {
    drop_directory(mod);
    return err;
  }
  mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
  if (!mod->holders_dir) {
    drop_directory(mod);
    return -ENOMEM;
  }
  int err = module_param_sysfs_setup(mod, kparam, num_params);
  if (!err) {
    err = module_add_modinfo_attrs(mod);
    if (err) module_param_sysfs_remove(mod);
  }
  if (err) {
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
    drop_directory(mod);
    return err;
  }
  add_usage_links(mod);
  add_sect_attrs(mod, info);
  add_notes_attrs(mod, info);
  kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
  return 0;
}

void mod_sysfs_teardown(module* mod) {
  if (!mod->mkobj.kobj.name) return;  // never published
  del_usage_links(mod);
  module_remove_modinfo_attrs(mod);
  module_param_sysfs_remove(mod);
  kobject_put(mod->holders_dir);
  mod->holders_dir = nullptr;
  remove_notes_attrs(mod);
  remove_sect_attrs(mod);
  drop_directory(mod);
  mod->mkobj = {};
}

}  // namespace zelvo
