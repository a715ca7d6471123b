// Loading a module: the image checks, layout, symbol resolution against the
// exports, relocation, registration on the module list and the init call.
#include "internal.h"

#include <asm/cacheflush.h>
#include <asm/module.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vermagic.h>
#include <zelvo/wait.h>

namespace zelvo {

list_head modules = {&modules, &modules};
mutex module_mutex;
waitqueue_head module_wq = {{}, {&module_wq.task_list, &module_wq.task_list}};
int modules_disabled;
// "nomodule" on the command line refuses every load and unload.
core_param(nomodule, modules_disabled, bint, 0);
const char vermagic[] = VERMAGIC_STRING;

namespace {

blocking_notifier_head module_notify_list = {
    {0, {}, {&module_notify_list.rwsem.wait_list, &module_notify_list.rwsem.wait_list}}, nullptr};

// ---- The image -------------------------------------------------------------

bool header_ok(const module_load_info* info) {
  const Elf32_Ehdr* h = info->hdr;
  if (memcmp(h->e_ident, "\177ELF", 4) || h->e_ident[4] != ELFCLASS32 || h->e_type != ET_REL ||
      h->e_machine != EM_MIPS || (h->e_flags & EF_MIPS_ABI2) ||
      ((h->e_flags & EF_MIPS_ABI) != 0 && (h->e_flags & EF_MIPS_ABI) != EF_MIPS_ABI_O32) ||
      h->e_shentsize != sizeof(Elf32_Shdr))
    return false;
  return h->e_shoff < info->len && h->e_shnum * sizeof(Elf32_Shdr) <= info->len - h->e_shoff;
}

// A string table of the image that every name offset may safely index.
bool strtab_ok(const module_load_info* info, const Elf32_Shdr& s) {
  return s.sh_type != SHT_NOBITS && s.sh_size && reinterpret_cast<char*>(info->hdr)[s.sh_offset + s.sh_size - 1] == 0;
}

int setup_sections(module_load_info* info) {
  char* base = reinterpret_cast<char*>(info->hdr);
  info->sechdrs = reinterpret_cast<Elf32_Shdr*>(base + info->hdr->e_shoff);
  unsigned int shnum = info->hdr->e_shnum;
  for (unsigned int i = 1; i < shnum; i++) {
    Elf32_Shdr& s = info->sechdrs[i];
    if (s.sh_type != SHT_NOBITS && (s.sh_offset > info->len || s.sh_size > info->len - s.sh_offset)) {
      printk(KERN_ERR "Module len %lu truncated\n", static_cast<unsigned long>(info->len));
      return -ENOEXEC;
    }
  }
  // Names, links and symbols index other parts of the image: all must stay
  // inside it.
  if (!shnum || info->hdr->e_shstrndx >= shnum || !strtab_ok(info, info->sechdrs[info->hdr->e_shstrndx]))
    return -ENOEXEC;
  const Elf32_Shdr& shstr = info->sechdrs[info->hdr->e_shstrndx];
  info->secstrings = base + shstr.sh_offset;
  info->sechdrs[0].sh_addr = 0;
  for (unsigned int i = 1; i < shnum; i++) {
    Elf32_Shdr& s = info->sechdrs[i];
    if (s.sh_name >= shstr.sh_size) return -ENOEXEC;
    s.sh_addr = to_kaddr(base + s.sh_offset);
  }
  return 0;
}

unsigned int find_sec(const module_load_info* info, const char* name) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const Elf32_Shdr& s = info->sechdrs[i];
    if ((s.sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s.sh_name, name)) return i;
  }
  return 0;
}

template <typename T> T* section_objs(const module_load_info* info, const char* name, unsigned int* num) {
  unsigned int sec = find_sec(info, name);
  *num = sec ? info->sechdrs[sec].sh_size / static_cast<u32>(sizeof(T)) : 0;
  return sec ? from_kaddr<T>(info->sechdrs[sec].sh_addr) : nullptr;
}

}  // namespace

const char* get_modinfo(const module_load_info* info, const char* tag) {
  if (!info->index.info) return nullptr;
  const Elf32_Shdr& s = info->sechdrs[info->index.info];
  if (s.sh_type == SHT_NOBITS) return nullptr;
  const char* p = reinterpret_cast<char*>(info->hdr) + s.sh_offset;
  const char* end = p + s.sh_size;
  size_t taglen = strlen(tag);
  while (p < end) {
    size_t n = 0;
    while (p + n < end && p[n]) n++;
    // A string cut by the section's end has no terminator: not a value.
    if (p + n < end && n > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=') return p + taglen + 1;
    p += n;
    while (p < end && !*p) p++;
  }
  return nullptr;
}

namespace {

int setup_load_info(module_load_info* info, int flags, char* name) {
  if (int err = setup_sections(info)) return err;
  if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS)) info->index.vers = find_sec(info, "__versions");
  info->index.info = find_sec(info, ".modinfo");
  info->sechdrs[info->index.vers].sh_flags &= ~SHF_ALLOC;
  info->sechdrs[info->index.info].sh_flags &= ~SHF_ALLOC;
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
      info->index.sym = i;
      break;
    }
  }
  info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
  if (!info->index.mod) {
    printk(KERN_WARNING "No module found in object\n");
    return -ENOEXEC;
  }
  const Elf32_Shdr& modsec = info->sechdrs[info->index.mod];
  if (modsec.sh_type == SHT_NOBITS || modsec.sh_size < sizeof(module_image_record)) return -ENOEXEC;
  const auto* rec = reinterpret_cast<const module_image_record*>(reinterpret_cast<char*>(info->hdr) + modsec.sh_offset);
  if (!memchr(rec->name, 0, MODULE_NAME_LEN)) return -ENOEXEC;
  strcpy(name, rec->name);
  if (!info->index.sym) {
    printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", name);
    return -ENOEXEC;
  }
  const Elf32_Shdr& symsec = info->sechdrs[info->index.sym];
  info->index.str = symsec.sh_link;
  if (info->index.str == 0 || info->index.str >= info->hdr->e_shnum ||
      !strtab_ok(info, info->sechdrs[info->index.str]))
    return -ENOEXEC;
  const Elf32_Shdr& strsec = info->sechdrs[info->index.str];
  info->strtab = reinterpret_cast<char*>(info->hdr) + strsec.sh_offset;
  const auto* syms = reinterpret_cast<const Elf32_Sym*>(reinterpret_cast<char*>(info->hdr) + symsec.sh_offset);
  for (unsigned int i = 0; i < symsec.sh_size / sizeof(Elf32_Sym); i++)
    if (syms[i].st_name >= strsec.sh_size) return -ENOEXEC;
  info->index.pcpu = find_sec(info, ".data..percpu");
  return 0;
}

int check_modinfo(module* mod, const module_load_info* info, int flags) {
  const char* modmagic = (flags & MODULE_INIT_IGNORE_VERMAGIC) ? nullptr : get_modinfo(info, "vermagic");
  if (!modmagic) {
    if (!test_taint(TAINT_FORCED_MODULE))
      printk(KERN_WARNING "%s: %s: kernel tainted.\n", mod->name, "bad vermagic");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    mod->taints |= MODULE_TAINT_FORCED;
  } else if (strcmp(modmagic, vermagic)) {
    printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
    return -ENOEXEC;
  }
  if (!get_modinfo(info, "intree")) {
    add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    mod->taints |= MODULE_TAINT_OOT;
  }
  if (get_modinfo(info, "staging")) {
    add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
    mod->taints |= MODULE_TAINT_CRAP;
    printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
           mod->name);
  }
  return 0;
}

int percpu_modalloc(module* mod, module_load_info* info) {
  Elf32_Shdr& pcpusec = info->sechdrs[info->index.pcpu];
  if (!info->index.pcpu || !pcpusec.sh_size) return 0;
  u32 align = pcpusec.sh_addralign;
  if (align > PAGE_SIZE) {
    printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, static_cast<long>(align),
           static_cast<long>(PAGE_SIZE));
    align = PAGE_SIZE;
  }
  mod->percpu_base = __alloc_reserved_percpu(pcpusec.sh_size, align ? align : 1);
  if (!mod->percpu_base || !in_kernel_window(mod->percpu_base)) {
    printk(KERN_WARNING "%s: Could not allocate %lu bytes percpu data\n", mod->name,
           static_cast<unsigned long>(pcpusec.sh_size));
    if (mod->percpu_base) free_percpu(mod->percpu_base);
    mod->percpu_base = nullptr;
    return -ENOMEM;
  }
  mod->percpu_size = pcpusec.sh_size;
  pcpusec.sh_flags &= ~SHF_ALLOC;
  return 0;
}

void percpu_modcopy(module* mod, const void* from, u32 size) {
  int cpu;
  for_each_possible_cpu(cpu) memcpy(per_cpu_ptr(static_cast<char*>(mod->percpu_base), cpu), from, size);
}

// ---- Registration ----------------------------------------------------------

bool finished_loading(const char* name) {
  mutex_guard guard(&module_mutex);
  module* m = find_module_all(name, true);
  return !m || m->state == MODULE_STATE_LIVE || m->state == MODULE_STATE_GOING;
}

int add_unformed_module(module* mod) {
  mod->state = MODULE_STATE_UNFORMED;
  for (;;) {
    mutex_lock(&module_mutex);
    module* old = find_module_all(mod->name, true);
    if (!old) break;
    if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
      mutex_unlock(&module_mutex);
      if (int err = wait_event_interruptible(&module_wq, [&] { return finished_loading(mod->name); })) return err;
      continue;
    }
    mutex_unlock(&module_mutex);
    return -EEXIST;
  }
  list_add_rcu(&mod->list, &modules);
  mutex_unlock(&module_mutex);
  return 0;
}

// A module's parameter records hold its own code's operations: in the
// hosted build that code is MIPS code, which the native parameter parser
// cannot call, so there a module has no parameters and every argument is
// unknown.
void find_module_sections(module* mod, const module_load_info* info) {
#ifdef ZELVO_TARGET
  mod->params = section_objs<kernel_param>(info, "__param", &mod->num_params);
#endif
  mod->syms = section_objs<const module_export_entry>(info, "__ksymtab", &mod->num_syms);
  unsigned int n;
  mod->crcs = section_objs<const u32>(info, "__kcrctab", &n);
  mod->syms2 = section_objs<const module_export_entry>(info, "__ksymtab_gpl", &mod->num_syms2);
  mod->crcs2 = section_objs<const u32>(info, "__kcrctab_gpl", &n);
  mod->syms3 = section_objs<const module_export_entry>(info, "__ksymtab_gpl_future", &mod->num_syms3);
  mod->crcs3 = section_objs<const u32>(info, "__kcrctab_gpl_future", &n);
  mod->extable = section_objs<exception_table_entry>(info, "__ex_table", &mod->num_extable);
  if (find_sec(info, "__obsparm")) printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
  struct verbose_record {
    u8 bytes[24];
  };
  section_objs<verbose_record>(info, "__verbose", &mod->num_verbose);
}

}  // namespace

namespace {

// ---- Symbols and relocation ------------------------------------------------

constexpr long MODULE_WAIT_TICKS = 30000;

// The kernel address that module code uses for an export's value; the
// hosted kernel's own functions and data outside the kernel window have
// none.
bool export_kaddr(unsigned long value, module* owner, u32* out) {
  if (owner) {
    *out = static_cast<u32>(value);
    return true;
  }
  const void* p = reinterpret_cast<const void*>(value);
  if (!in_kernel_window(p)) return false;
  *out = to_kaddr(p);
  return true;
}

// 1 with the value found, 0 when nothing exports name, or an error.
int resolve_symbol(module* mod, const char* name, u32* value, char* ownername) {
  mutex_guard guard(&module_mutex);
  module* owner = nullptr;
  unsigned long v;
  if (!find_symbol(name, &owner, &v)) return 0;
  if (int err = ref_module(mod, owner)) {
    strlcpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
    return err;
  }
  strlcpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
  return export_kaddr(v, owner, value) ? 1 : -ENOEXEC;
}

// Sleeps on module_wq for at most *left ticks or until woken; false when a
// signal is pending.
bool wait_for_module_change(long* left) {
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(&module_wq, &wait, TASK_INTERRUPTIBLE);
  bool signalled = signal_pending(get_current());
  if (!signalled) *left = schedule_timeout(static_cast<s32>(*left));
  finish_wait(&module_wq, &wait);
  return !signalled;
}

int resolve_symbol_wait(module* mod, const char* name, u32* value) {
  char owner[MODULE_NAME_LEN] = "";
  long left = MODULE_WAIT_TICKS;
  int ret;
  while ((ret = resolve_symbol(mod, name, value, owner)) == -EBUSY) {
    if (left <= 0 || !wait_for_module_change(&left)) {
      printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
      break;
    }
  }
  return ret;
}

int simplify_symbols(module* mod, const module_load_info* info) {
  Elf32_Shdr* sechdrs = info->sechdrs;
  const Elf32_Shdr& symsec = sechdrs[info->index.sym];
  auto* sym = from_kaddr<Elf32_Sym>(symsec.sh_addr);
  unsigned int n = symsec.sh_size / sizeof(Elf32_Sym);
  int ret = 0;
  for (unsigned int i = 1; i < n; i++) {
    const char* name = info->strtab + sym[i].st_name;
    switch (sym[i].st_shndx) {
      case SHN_COMMON:
        printk(KERN_DEFAULT "%s: please compile with -fno-common\n", mod->name);
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
        break;
      case SHN_UNDEF: {
        u32 v;
        int r = resolve_symbol_wait(mod, name, &v);
        if (r == 1) {
          sym[i].st_value = v;
          break;
        }
        if (r == 0 && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK) break;
        printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, static_cast<long>(r));
        ret = r ? r : -ENOENT;
        break;
      }
      default:
        if (sym[i].st_shndx >= info->hdr->e_shnum) {
          ret = -ENOEXEC;
        } else if (sym[i].st_shndx == info->index.pcpu && mod->percpu_base) {
          sym[i].st_value += to_kaddr(mod->percpu_base);
        } else {
          sym[i].st_value += sechdrs[sym[i].st_shndx].sh_addr;
        }
        break;
    }
  }
  return ret;
}

int apply_relocations(module* mod, const module_load_info* info) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const Elf32_Shdr& s = info->sechdrs[i];
    if (s.sh_type != SHT_REL && s.sh_type != SHT_RELA) continue;
    if (s.sh_info == 0 || s.sh_info >= info->hdr->e_shnum || !(info->sechdrs[s.sh_info].sh_flags & SHF_ALLOC))
      continue;
    if (s.sh_type == SHT_RELA) {
      printk(KERN_ERR "module %s: REL relocation unsupported\n", mod->name);
      return -ENOEXEC;
    }
    if (int err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod)) return err;
  }
  return 0;
}

int post_relocation(module* mod, const module_load_info* info) {
  sort_extable(mod->extable, mod->extable + mod->num_extable);
  if (mod->percpu_base) {
    const Elf32_Shdr& p = info->sechdrs[info->index.pcpu];
    percpu_modcopy(mod, reinterpret_cast<char*>(info->hdr) + p.sh_offset, p.sh_size);
  }
  add_kallsyms(mod, info);
  return module_finalize(info->hdr, info->sechdrs, mod);
}

// Reads the init and exit functions from the relocated record.
void read_module_record(module* mod, const module_load_info* info) {
  const auto* rec = from_kaddr<const module_image_record>(info->sechdrs[info->index.mod].sh_addr);
  mod->init = rec->init;
  mod->exit = rec->exit;
}

// Whether an export's name lies, terminated, inside the module's core area:
// lookups read it long after loading, from anywhere.
bool export_name_ok(const module* mod, u32 name) {
  u32 off = name - to_kaddr(mod->core_base);
  return off < mod->core_size && memchr(from_kaddr<const char>(name), 0, mod->core_size - off);
}

// -ENOEXEC when an export's name is not the module's own or the name is
// already exported elsewhere.
int verify_export_symbols(module* mod) {
  const module_export_entry* tables[] = {mod->syms, mod->syms2, mod->syms3};
  unsigned int counts[] = {mod->num_syms, mod->num_syms2, mod->num_syms3};
  for (int t = 0; t < 3; t++) {
    for (unsigned int i = 0; i < counts[t]; i++) {
      if (!export_name_ok(mod, tables[t][i].name)) return -ENOEXEC;
      const char* name = from_kaddr<const char>(tables[t][i].name);
      module* owner;
      unsigned long v;
      if (find_symbol(name, &owner, &v)) {
        printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, name,
               owner ? owner->name : "kernel");
        return -ENOEXEC;
      }
    }
  }
  return 0;
}

int unknown_module_param_cb(char* param, char*, const char*) {
  if (strstr(param, "dyndbg")) {
    printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    return 0;
  }
  return -EINVAL;
}

int do_init_module(module* mod) {
  blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_COMING, mod);
  int ret = mod->init ? module_call(mod->init) : 0;
  if (ret < 0) {
    mod->state = MODULE_STATE_GOING;
    synchronize_sched();
    module_put(mod);
    blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_GOING, mod);
    free_module(mod);
    wake_up_all(&module_wq);
    return ret;
  }
  if (ret > 0) {
    printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
           "%s: loading module anyway...\n",
           "do_init_module", mod->name, ret, "do_init_module");
    dump_stack();
  }
  mod->state = MODULE_STATE_LIVE;
  blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_LIVE, mod);
  {
    mutex_guard guard(&module_mutex);
    module_put(mod);
    trim_init_extable(mod);
    mod->symtab = mod->core_symtab;
    mod->num_symtab = mod->core_num_syms;
    mod->strtab = mod->core_strtab;
    module_free(mod->init_base, mod->init_size);
    mod->init_base = nullptr;
    mod->init_size = mod->init_ro_size = mod->init_text_size = 0;
  }
  wake_up_all(&module_wq);
  return 0;
}

// Undoes a load that failed before the module could run; stage says how far
// it came.
enum load_stage { STAGE_LAYOUT, STAGE_LISTED, STAGE_COUNTED, STAGE_ARCH, STAGE_ARGS };

void unwind_load(module* mod, load_stage stage) {
  if (stage >= STAGE_ARGS) {
    synchronize_sched();
    kfree(mod->args);
  }
  if (stage >= STAGE_ARCH) module_arch_cleanup(mod);
  if (stage >= STAGE_COUNTED) {
    free_modinfo(mod);
    module_unload_free(mod);
  }
  if (stage >= STAGE_LISTED) {
    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);
    mutex_unlock(&module_mutex);
    wake_up_all(&module_wq);
    synchronize_sched();
  }
  if (mod->percpu_base) free_percpu(mod->percpu_base);
  if (mod->init_base) module_free(mod->init_base, mod->init_size);
  if (mod->core_base) module_free(mod->core_base, mod->core_size);
  kfree(mod);
}

}  // namespace

int load_module(void* image, u32 len, u32 uargs, int flags) {
  module_load_info info = {};
  info.hdr = static_cast<Elf32_Ehdr*>(image);
  info.len = len;
  auto* mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
  int err = mod ? 0 : -ENOMEM;
  if (!err && (len < sizeof(Elf32_Ehdr) || !header_ok(&info))) err = -ENOEXEC;
  if (!err) err = setup_load_info(&info, flags, mod->name);
  if (!err) err = check_modinfo(mod, &info, flags);
  if (!err) err = module_frob_arch_sections(info.hdr, info.sechdrs, info.secstrings, mod);
  if (!err) err = percpu_modalloc(mod, &info);
  if (!err) err = layout_sections(mod, &info);
  if (!err) err = layout_symtab(mod, &info);
  if (!err) err = move_module(mod, &info);
  if (!err) err = add_unformed_module(mod);
  if (err) {
    if (mod) unwind_load(mod, STAGE_LAYOUT);
    vfree(image);
    return err;
  }
  load_stage stage = STAGE_LISTED;
  err = module_unload_init(mod);
  if (!err) {
    stage = STAGE_COUNTED;
    find_module_sections(mod, &info);
    setup_modinfo(mod, &info);
    err = simplify_symbols(mod, &info);
  }
  if (!err) err = apply_relocations(mod, &info);
  if (!err) err = post_relocation(mod, &info);
  if (!err) {
    stage = STAGE_ARCH;
    read_module_record(mod, &info);
    flush_icache_range(to_kaddr(mod->core_base), to_kaddr(mod->core_base) + mod->core_size);
    if (mod->init_base) flush_icache_range(to_kaddr(mod->init_base), to_kaddr(mod->init_base) + mod->init_size);
    mod->args = strndup_user(uargs, 0x7fffffff);
    if (IS_ERR(mod->args)) {
      err = static_cast<int>(PTR_ERR(mod->args));
      mod->args = nullptr;
    }
  }
  if (!err) {
    stage = STAGE_ARGS;
    mutex_guard guard(&module_mutex);
    err = verify_export_symbols(mod);
    if (!err) mod->state = MODULE_STATE_COMING;
  }
  if (!err) {
    int r = parse_args(mod->name, mod->args, mod->params, mod->num_params, -32768, 32767, unknown_module_param_cb);
    if (r < 0) err = r;
  }
  if (!err) err = mod_sysfs_setup(mod, &info, mod->params, mod->num_params);
  if (err) {
    unwind_load(mod, stage);
    vfree(image);
    return err;
  }
  vfree(image);
  return do_init_module(mod);
}

int may_init_module() {
  if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
  return 0;
}

s32 sys_init_module(u32 umod, u32 len, u32 uargs) {
  if (int err = may_init_module()) return err;
  if (len < sizeof(Elf32_Ehdr)) return -ENOEXEC;
  void* image = vmalloc(len);
  if (!image) return -ENOMEM;
  if (copy_from_user(image, umod, len)) {
    vfree(image);
    return -EFAULT;
  }
  return load_module(image, len, uargs, 0);
}

namespace {

// Reads the whole file of descriptor fd into a fresh vmalloc buffer; its
// address and the bytes read, or an error. The file reference is dropped
// in every case.
int copy_module_from_fd(s32 fd, void** image, u32* len) {
  file* f = fget(static_cast<u32>(fd));
  if (!f) return -ENOEXEC;
  kstat stat;
  int err = vfs_getattr(&f->f_path, &stat);
  if (!err && stat.size > 0x7fffffff) err = -EFBIG;
  if (!err && stat.size == 0) err = -EINVAL;
  char* buf = nullptr;
  if (!err) {
    buf = static_cast<char*>(vmalloc(static_cast<size_t>(stat.size)));
    if (!buf) err = -ENOMEM;
  }
  u32 pos = 0, size = static_cast<u32>(stat.size);
  while (!err && pos < size) {
    int got = kernel_read(f, pos, buf + pos, size - pos);
    if (got < 0) err = got;
    if (got <= 0) break;
    pos += static_cast<u32>(got);
  }
  fput(f);
  if (err) {
    if (buf) vfree(buf);
    return err;
  }
  *image = buf;
  *len = pos;
  return 0;
}

}  // namespace

s32 sys_finit_module(s32 fd, u32 uargs, s32 flags) {
  if (int err = may_init_module()) return err;
  if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC)) return -EINVAL;
  void* image = nullptr;
  u32 len = 0;
  if (int err = copy_module_from_fd(fd, &image, &len)) return err;
  return load_module(image, len, uargs, flags);
}

module* find_module_all(const char* name, bool even_unformed) {
  module* m;
  list_for_each_entry(m, &modules, list) {
    if (!even_unformed && m->state == MODULE_STATE_UNFORMED) continue;
    if (!strcmp(m->name, name)) return m;
  }
  return nullptr;
}

module* find_module(const char* name) { return find_module_all(name, false); }

int register_module_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }

int unregister_module_notifier(notifier_block* nb) {
  return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

void module_notify_going(module* mod) { blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_GOING, mod); }

}  // namespace zelvo
