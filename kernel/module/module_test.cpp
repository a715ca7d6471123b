#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/ktest_processor_state.h>
#include <asm/setup.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/sysfs.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "test_module_image.h"
#include "../../fs/ktest_user.h"

namespace zelvo {
namespace {

using ktest_module::image_builder;

constexpr u32 JR_RA = 0x03e00008u;
constexpr u32 NOP = 0;
constexpr u32 TEXT = SHF_ALLOC | SHF_EXECINSTR;
constexpr u32 DATA = SHF_ALLOC | SHF_WRITE;

// addiu v0, zero, value: the return value, in the delay slot of jr ra.
constexpr u32 return_value(s16 value) { return 0x24020000u | static_cast<u16>(value); }

// A module whose init (in ".init.text") returns init_ret and whose exit
// does nothing.
image_builder* simple_module(const char* name, bool with_exit = true, s16 init_ret = 0,
                             const char* tags = "intree=Y\0") {
  image_builder* b = image_builder::create();
  u32 init_code[] = {JR_RA, return_value(init_ret)};
  u32 exit_code[] = {JR_RA, NOP};
  u32 init_sec = b->add_words(".init.text", TEXT, init_code, 2);
  u32 text = b->add_words(".text", TEXT, exit_code, 2);
  u32 init_sym = b->add_symbol("ztest_init", 0, static_cast<u16>(init_sec));
  u32 exit_sym = with_exit ? b->add_symbol("ztest_exit", 0, static_cast<u16>(text)) : 0;
  b->add_this_module(name, init_sym, exit_sym);
  b->add_modinfo(vermagic, tags);
  return b;
}

// Module code runs in the board's processor, in kernel mode: the tests
// need the real caches, exception vectors and TLB handlers, and the
// /sys/module directories.
struct module_fixture : ktest::saved_processor_state {
  module_fixture() {
    cpu_probe();
    cpu_cache_init();
    trap_init();
    tlb_slow_paths_init();
    if (!module_sysfs_initialized) KEXPECT_EQ(param_sysfs_init(), 0);
  }
  ~module_fixture() {
    tlb_slow_paths_init();
    local_flush_tlb_all();
  }
};

// Builds the image, lets mutate damage it, and loads it.
int load(image_builder* b, int flags = 0, void (*mutate)(char* image, u32* len) = nullptr) {
  u32 len;
  void* image = b->build(&len);
  kfree(b);
  if (mutate) mutate(static_cast<char*>(image), &len);
  char* args = kstrdup("", GFP_KERNEL);
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  int ret = load_module(image, len, to_kaddr(args), flags);
  set_fs(saved);
  kfree(args);
  return ret;
}

int unload(const char* name, u32 flags = 0) {
  char* copy = kstrdup(name, GFP_KERNEL);
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  int ret = sys_delete_module(to_kaddr(copy), flags);
  set_fs(saved);
  kfree(copy);
  return ret;
}

module* lookup(const char* name) {
  mutex_guard guard(&module_mutex);
  return find_module(name);
}

u32 export_value(const char* name) {
  mutex_guard guard(&module_mutex);
  module* owner;
  unsigned long value;
  return find_symbol(name, &owner, &value) ? static_cast<u32>(value) : 0;
}

// The /proc/modules line of a module, copied into line.
void proc_line(const char* name, char* line, size_t size) {
  static char buf[2048];
  long n = seq_read_all(&modules_op, buf, sizeof(buf));
  line[0] = 0;
  if (n < 0) return;
  buf[n] = 0;
  size_t len = strlen(name);
  for (char* p = buf; *p;) {
    char* end = strchr(p, '\n');
    if (!strncmp(p, name, len) && p[len] == ' ') {
      strlcpy(line, p, static_cast<size_t>(end - p) + 1 < size ? static_cast<size_t>(end - p) + 1 : size);
      return;
    }
    p = end + 1;
  }
}

Elf32_Ehdr* header(char* image) { return reinterpret_cast<Elf32_Ehdr*>(image); }
Elf32_Shdr* sections(char* image) { return reinterpret_cast<Elf32_Shdr*>(image + header(image)->e_shoff); }

KTEST(module_loader, malformed_images_are_refused) {
  module_fixture fixture;
  struct damage {
    const char* what;
    void (*mutate)(char* image, u32* len);
  };
  const damage cases[] = {
      {"shorter than a header", [](char*, u32* len) { *len = 51; }},
      {"bad magic", [](char* img, u32*) { img[1] = 'X'; }},
      {"64-bit class", [](char* img, u32*) { img[4] = 2; }},
      {"executable", [](char* img, u32*) { header(img)->e_type = 2; }},
      {"not MIPS", [](char* img, u32*) { header(img)->e_machine = 3; }},
      {"n32 object", [](char* img, u32*) { header(img)->e_flags |= EF_MIPS_ABI2; }},
      {"o64 ABI", [](char* img, u32*) { header(img)->e_flags = 0x2000; }},
      {"section entry size", [](char* img, u32*) { header(img)->e_shentsize = 32; }},
      {"section table past the end", [](char* img, u32* len) { *len -= 1; }},
      {"section past the end", [](char* img, u32*) { sections(img)[1].sh_size = 0x10000; }},
      {"section names out of range", [](char* img, u32*) { sections(img)[2].sh_name = 0x10000; }},
      {"names without terminator",
       [](char* img, u32*) {
         Elf32_Shdr& s = sections(img)[header(img)->e_shstrndx];
         img[s.sh_offset + s.sh_size - 1] = 'x';
       }},
  };
  for (const damage& c : cases) {
    if (load(simple_module("ztest_bad"), 0, c.mutate) != -ENOEXEC) ktest::fail(__FILE__, __LINE__, c.what);
    KEXPECT(lookup("ztest_bad") == nullptr);
  }
}

KTEST(module_loader, contents_that_refuse_a_load) {
  module_fixture fixture;
  struct refusal {
    const char* what;
    image_builder* (*make)();
    int err;
  };
  const refusal cases[] = {
      {"no module record",
       [] {
         image_builder* b = image_builder::create();
         b->add_symbol("x", 0, 0);
         b->add_modinfo(vermagic);
         return b;
       },
       -ENOEXEC},
      {"version magic without its last blank",
       [] {
         image_builder* b = image_builder::create();
         b->add_this_module("ztest_bad", 0, 0);
         b->add_modinfo("3.9.6 SMP mod_unload MIPS32_R1 32BIT");
         return b;
       },
       -ENOEXEC},
      {"RELA relocations",
       [] {
         image_builder* b = simple_module("ztest_bad");
         u32 rela[3] = {};
         u32 s = b->add_section(".rela.text", SHT_RELA, 0, rela, sizeof(rela));
         b->secs[s].info = 2;
         return b;
       },
       -ENOEXEC},
      {"unknown symbol",
       [] {
         image_builder* b = simple_module("ztest_bad");
         u32 sym = b->add_symbol("ztest_nobody_exports_this", 0, SHN_UNDEF);
         b->add_reloc(2, 0, sym, R_MIPS_32);
         return b;
       },
       -ENOENT},
      {"export name outside the module",
       [] {
         image_builder* b = simple_module("ztest_bad");
         u32 sym = b->add_symbol("ztest_bad_export", 0, 2);
         b->add_exports(&sym, 1);
         b->syms[b->nsyms - 1].st_value = 0x100000;  // the name's place in its section
         return b;
       },
       -ENOEXEC},
      {"common symbol",
       [] {
         image_builder* b = simple_module("ztest_bad");
         b->add_symbol("ztest_common", 4, SHN_COMMON, STB_GLOBAL, STT_OBJECT);
         return b;
       },
       -ENOEXEC},
  };
  for (const refusal& c : cases) {
    if (load(c.make()) != c.err) ktest::fail(__FILE__, __LINE__, c.what);
    KEXPECT(lookup("ztest_bad") == nullptr);
  }
}

// Init stores 7 into an exported word of ".data" through a HI16/LO16 pair.
image_builder* counter_module() {
  image_builder* b = image_builder::create();
  u32 init_code[] = {
      0x3c080000u,  // lui t0, %hi(ztest_counter)
      0x24090007u,  // addiu t1, zero, 7
      0xad090000u,  // sw t1, %lo(ztest_counter)(t0)
      JR_RA,
      0x00001021u,  // move v0, zero
  };
  u32 exit_code[] = {JR_RA, NOP};
  u32 zero = 0;
  u32 init_sec = b->add_words(".init.text", TEXT, init_code, 5);
  u32 text = b->add_words(".text", TEXT, exit_code, 2);
  u32 data = b->add_section(".data", SHT_PROGBITS, DATA, &zero, 4);
  u32 init_sym = b->add_symbol("ztest_counter_init", 0, static_cast<u16>(init_sec));
  u32 exit_sym = b->add_symbol("ztest_counter_exit", 0, static_cast<u16>(text));
  u32 counter = b->add_symbol("ztest_counter", 0, static_cast<u16>(data), STB_GLOBAL, STT_OBJECT);
  b->add_reloc(init_sec, 0, counter, R_MIPS_HI16);
  b->add_reloc(init_sec, 8, counter, R_MIPS_LO16);
  b->add_exports(&counter, 1);
  b->add_this_module("ztest_count", init_sym, exit_sym);
  b->add_modinfo(vermagic);
  return b;
}

KTEST(module_loader, links_runs_init_and_unloads) {
  module_fixture fixture;
  KASSERT_EQ(load(counter_module()), 0);
  module* mod = lookup("ztest_count");
  KASSERT(mod != nullptr);
  KEXPECT_EQ(mod->state, MODULE_STATE_LIVE);
  KEXPECT(mod->init_base == nullptr);
  KEXPECT_EQ(mod->init_size, 0u);
  KEXPECT_EQ(mod->taints, 0u);
  u32 counter = export_value("ztest_counter");
  KASSERT(counter != 0);
  KEXPECT(is_module_address(counter));
  KEXPECT(!__module_text_address(counter));
  KEXPECT_EQ(*from_kaddr<u32>(counter), 7u);

  // Only the executable core symbols stay, with their type letters.
  KASSERT_EQ(mod->num_symtab, 2u);
  KEXPECT_STREQ(mod->strtab + mod->symtab[1].st_name, "ztest_counter_exit");
  KEXPECT_EQ(mod->symtab[1].st_info, 't');
  KEXPECT(__module_text_address(mod->symtab[1].st_value) == mod);

  char line[160];
  proc_line("ztest_count", line, sizeof(line));
  KEXPECT(!strncmp(line, "ztest_count ", 12));
  KEXPECT(strstr(line, " 0 - Live 0x") != nullptr);

  KEXPECT_EQ(unload("ztest_count"), 0);
  KEXPECT(lookup("ztest_count") == nullptr);
  KEXPECT_STREQ(last_unloaded_module, "ztest_count");
  KEXPECT(!is_module_address(counter));
  KEXPECT_EQ(unload("ztest_count"), -ENOENT);
}

KTEST(module_loader, taints_follow_the_modinfo_tags) {
  module_fixture fixture;
  struct taint_case {
    const char* magic;
    const char* tags;
    int flags;
    u32 taints;
    const char* flag_text;
  };
  const taint_case cases[] = {
      {nullptr, "intree=Y\0", 0, MODULE_TAINT_FORCED, " (F)"},
      {"other magic", "intree=Y\0", MODULE_INIT_IGNORE_VERMAGIC, MODULE_TAINT_FORCED, " (F)"},
      {vermagic, "\0", 0, MODULE_TAINT_OOT, " (O)"},
      {vermagic, "intree=Y\0staging=Y\0", 0, MODULE_TAINT_CRAP, " (C)"},
  };
  for (const taint_case& c : cases) {
    image_builder* b = image_builder::create();
    u32 code[] = {JR_RA, NOP};
    u32 text = b->add_words(".text", TEXT, code, 2);
    u32 exit_sym = b->add_symbol("ztest_exit", 0, static_cast<u16>(text));
    b->add_this_module("ztest_taint", 0, exit_sym);
    b->add_modinfo(c.magic, c.tags);
    KASSERT_EQ(load(b, c.flags), 0);
    module* mod = lookup("ztest_taint");
    KASSERT(mod != nullptr);
    KEXPECT_EQ(mod->taints, c.taints);
    char line[160];
    proc_line("ztest_taint", line, sizeof(line));
    size_t n = strlen(line), m = strlen(c.flag_text);
    KEXPECT(n > m && !strcmp(line + n - m, c.flag_text));
    KEXPECT_EQ(unload("ztest_taint"), 0);
  }
}

// Module A exports a function and a word; module B uses both, and a weak
// symbol nobody exports.
image_builder* module_a(const char* name = "ztest_a") {
  image_builder* b = image_builder::create();
  u32 code[] = {JR_RA, NOP};
  u32 word = 0x55;
  u32 text = b->add_words(".text", TEXT, code, 2);
  u32 data = b->add_section(".data", SHT_PROGBITS, DATA, &word, 4);
  u32 exit_sym = b->add_symbol("ztest_a_exit", 0, static_cast<u16>(text));
  u32 exports[] = {b->add_symbol("ztest_a_fn", 0, static_cast<u16>(text)),
                   b->add_symbol("ztest_a_value", 0, static_cast<u16>(data), STB_GLOBAL, STT_OBJECT)};
  b->add_exports(exports, 2);
  b->add_this_module(name, 0, exit_sym);
  b->add_modinfo(vermagic);
  return b;
}

image_builder* module_b(const char* note = nullptr) {
  image_builder* b = image_builder::create();
  if (note) b->add_section(".note.ztest", SHT_NOTE, SHF_ALLOC, note, static_cast<u32>(strlen(note)));
  u32 code[] = {0x0c000000u, NOP, JR_RA, NOP};  // jal ztest_a_fn
  u32 words[] = {4, 0x99};  // ztest_a_value + 4; the weak reference
  u32 text = b->add_words(".text", TEXT, code, 4);
  u32 data = b->add_words(".data", DATA, words, 2);
  u32 exit_sym = b->add_symbol("ztest_b_exit", 8, static_cast<u16>(text));
  u32 words_sym = b->add_symbol("ztest_b_words", 0, static_cast<u16>(data), STB_GLOBAL, STT_OBJECT);
  u32 fn = b->add_symbol("ztest_a_fn", 0, SHN_UNDEF);
  u32 value = b->add_symbol("ztest_a_value", 0, SHN_UNDEF);
  u32 weak = b->add_symbol("ztest_b_weak", 0, SHN_UNDEF, STB_WEAK);
  b->add_reloc(text, 0, fn, R_MIPS_26);
  b->add_reloc(data, 0, value, R_MIPS_32);
  b->add_reloc(data, 4, weak, R_MIPS_32);
  b->add_exports(&words_sym, 1);
  b->add_this_module("ztest_b", 0, exit_sym);
  b->add_modinfo(vermagic);
  return b;
}

KTEST(module_loader, module_links_against_another_module) {
  module_fixture fixture;
  KASSERT_EQ(load(module_a()), 0);
  KASSERT_EQ(load(module_b()), 0);
  module* a = lookup("ztest_a");
  module* b = lookup("ztest_b");
  KASSERT(a && b);

  u32 a_fn = export_value("ztest_a_fn"), a_value = export_value("ztest_a_value");
  const u32* words = from_kaddr<const u32>(export_value("ztest_b_words"));
  KEXPECT_EQ(words[0], a_value + 4);
  KEXPECT_EQ(words[1], 0x99u);
  KEXPECT_EQ(*from_kaddr<const u32>(to_kaddr(b->core_base)), 0x0c000000u | ((a_fn >> 2) & 0x03ffffffu));

  KEXPECT_EQ(module_refcount(a), 1ul);
  // A symbol taken by name holds its module until it is put by address.
  KEXPECT_EQ(__symbol_get("ztest_a_fn"), static_cast<unsigned long>(a_fn));
  KEXPECT_EQ(module_refcount(a), 2ul);
  symbol_put_addr(a_fn);
  KEXPECT_EQ(module_refcount(a), 1ul);
  KEXPECT_EQ(__symbol_get("ztest_no_such_symbol"), 0ul);
  char line[160];
  proc_line("ztest_a", line, sizeof(line));
  KEXPECT(strstr(line, " 1 ztest_b, Live ") != nullptr);
  KEXPECT_EQ(unload("ztest_a"), -EAGAIN);
  KEXPECT_EQ(unload("ztest_a", 0x80), -EAGAIN);

  // The name is taken, and so is each export.
  KEXPECT_EQ(load(module_a()), -EEXIST);
  KEXPECT_EQ(load(module_a("ztest_a2")), -ENOEXEC);
  KEXPECT(lookup("ztest_a2") == nullptr);

  KEXPECT_EQ(unload("ztest_b"), 0);
  KEXPECT_EQ(module_refcount(a), 0ul);
  KEXPECT_EQ(unload("ztest_a"), 0);
}

KTEST(module_loader, failed_init_unloads_the_module) {
  module_fixture fixture;
  strlcpy(last_unloaded_module, "ztest_before", sizeof(last_unloaded_module));
  KEXPECT_EQ(load(simple_module("ztest_fail", true, -ENOMEM)), -ENOMEM);
  KEXPECT(lookup("ztest_fail") == nullptr);
  KEXPECT_STREQ(last_unloaded_module, "ztest_before");
  // A positive result is reported and the module is kept.
  KEXPECT_EQ(load(simple_module("ztest_positive", true, 3)), 0);
  KEXPECT_EQ(unload("ztest_positive"), 0);
}

KTEST(module_loader, references_hold_off_unloading) {
  module_fixture fixture;
  // The longest name a module may have; delete_module cuts longer ones.
  const char* name = "ztest_refs_012345678901234567890123456789012345678901234567";
  KASSERT_EQ(strlen(name), 59ul);
  KASSERT_EQ(load(simple_module(name)), 0);
  module* mod = lookup(name);
  KASSERT(mod != nullptr);
  KEXPECT(try_module_get(mod));
  KEXPECT_EQ(module_refcount(mod), 1ul);
  KEXPECT_EQ(unload(name, 0x80), -EAGAIN);
  KEXPECT_EQ(mod->state, MODULE_STATE_LIVE);
  module_put(mod);
  char longer[80];
  strlcpy(longer, name, sizeof(longer));
  strlcpy(longer + 59, "-and-more", sizeof(longer) - 59);
  KEXPECT_EQ(unload(longer, 0x80), 0);
  KEXPECT(lookup(name) == nullptr);

  // NULL stands for built-in code: always gettable.
  KEXPECT(try_module_get(nullptr));
  module_put(nullptr);
}

KTEST(module_loader, module_without_exit_is_permanent) {
  module_fixture fixture;
  KASSERT_EQ(load(simple_module("ztest_permanent", false)), 0);
  char line[160];
  proc_line("ztest_permanent", line, sizeof(line));
  KEXPECT(strstr(line, " 0 [permanent], Live ") != nullptr);
  KEXPECT_EQ(unload("ztest_permanent"), -EBUSY);
  KEXPECT(lookup("ztest_permanent") != nullptr);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

u32 ztest_exported_word;
EXPORT_SYMBOL(ztest_exported_word);

KTEST(module_exports, kernel_exports_are_found_and_guarded) {
  module_fixture fixture;
  module* owner = reinterpret_cast<module*>(1);
  unsigned long value = 0;
  KASSERT(find_symbol("ztest_exported_word", &owner, &value));
  KEXPECT(owner == nullptr);
  KEXPECT(value == reinterpret_cast<unsigned long>(&ztest_exported_word));
  KEXPECT(!find_symbol("ztest_exported_wor", &owner, &value));

  // A module may not export a name the kernel exports.
  image_builder* b = simple_module("ztest_dup");
  u32 sym = b->add_symbol("ztest_exported_word", 0, 2);
  b->add_exports(&sym, 1);
  KEXPECT_EQ(load(b), -ENOEXEC);
  KEXPECT(lookup("ztest_dup") == nullptr);
}

}  // namespace
}  // namespace zelvo

#include <zelvo/kallsyms.h>

namespace zelvo {
namespace {

// The lines of /proc/kallsyms that name a symbol of the module.
void kallsyms_lines(const char* modname, char* out, size_t size) {
  static char buf[4096];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  m.priv = kallsyms_iter_alloc();
  s64 pos = 0;
  for (void* p = kallsyms_op.start(&m, &pos); p; p = kallsyms_op.next(&m, p, &pos)) {
    u32 before = m.count;
    kallsyms_op.show(&m, p);
    buf[m.count] = 0;
    if (!strstr(buf + before, modname)) m.count = before;
  }
  kallsyms_op.stop(&m, nullptr);
  kallsyms_iter_free(static_cast<kallsyms_iter*>(m.priv));
  buf[m.count] = 0;
  strlcpy(out, buf, size);
}

KTEST(module_kallsyms, module_symbols_name_addresses_and_back) {
  module_fixture fixture;
  image_builder* b = image_builder::create();
  u32 code[] = {JR_RA, NOP, JR_RA, NOP};
  u32 text = b->add_words(".text", TEXT, code, 4);
  u32 fn = b->add_symbol("ztest_sym_fn", 0, static_cast<u16>(text));
  u32 local = b->add_symbol("ztest_sym_local", 8, static_cast<u16>(text), STB_LOCAL);
  b->add_exports(&fn, 1);
  b->add_this_module("ztest_sym", 0, local);
  b->add_modinfo(vermagic);
  KASSERT_EQ(load(b), 0);
  module* mod = lookup("ztest_sym");
  KASSERT(mod != nullptr);
  u32 base = to_kaddr(mod->core_base);

  struct format_case {
    u32 offset;
    bool with_offset;
    const char* text;
  };
  const format_case cases[] = {
      {4, true, "ztest_sym_fn+0x4/0x8 [ztest_sym]"},
      {8, false, "ztest_sym_local [ztest_sym]"},
      {12, true, "ztest_sym_local+0x4/0x8 [ztest_sym]"},  // the last runs to the end of the text
  };
  char buf[KSYM_SYMBOL_LEN];
  for (const format_case& c : cases) {
    if (c.with_offset) sprint_symbol(buf, base + c.offset);
    else sprint_symbol_no_offset(buf, base + c.offset);
    KEXPECT_STREQ(buf, c.text);
  }
  // A return address just past the first function still names it, with the
  // return address's own offset.
  sprint_backtrace(buf, base + 8);
  KEXPECT_STREQ(buf, "ztest_sym_fn+0x8/0x8 [ztest_sym]");

  KEXPECT_EQ(kallsyms_lookup_name("ztest_sym_fn"), base);
  KEXPECT_EQ(kallsyms_lookup_name("ztest_sym:ztest_sym_local"), base + 8);
  KEXPECT_EQ(kallsyms_lookup_name("ztest_nomod:ztest_sym_local"), 0ul);

  // Exported symbols show upper case, the others lower case.
  char lines[512], expect[512];
  kallsyms_lines("[ztest_sym]", lines, sizeof(lines));
  snprintf(expect, sizeof(expect), "%08x T ztest_sym_fn\t[ztest_sym]\n%08x t ztest_sym_local\t[ztest_sym]\n", base,
           base + 8);
  KEXPECT_STREQ(lines, expect);

  KEXPECT_EQ(unload("ztest_sym"), 0);
  KEXPECT_EQ(kallsyms_lookup_name("ztest_sym_fn"), 0ul);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The text a module directory's file shows, or "(none)" when the
// directory has no such file.
const char* show_file(module* mod, const char* file, char* buf) {
  for (module_attribute* a = mod->modinfo_attrs; a && a->attr.name; ++a) {
    if (strcmp(a->attr.name, file)) continue;
    if (!a->show) return "(write only)";
    a->show(a, &mod->mkobj, buf);
    return buf;
  }
  return "(none)";
}

KTEST(module_sysfs, directory_files_follow_the_module) {
  module_fixture fixture;
  // Out of tree, with a version and no source version.
  KASSERT_EQ(load(simple_module("ztest_moddir", true, 0, "version=1.2\0")), 0);
  module* mod = lookup("ztest_moddir");
  KASSERT(mod != nullptr);
  kobject* dir = kset_find_obj(module_kset, "ztest_moddir");
  KEXPECT(dir == &mod->mkobj.kobj);
  kobject_put(dir);

  const char* names[] = {"uevent", "version", "initstate", "coresize", "initsize", "taint", "refcnt"};
  unsigned int n = 0;
  for (module_attribute* a = mod->modinfo_attrs; a->attr.name; ++a, ++n)
    if (n < 7) KEXPECT_STREQ(a->attr.name, names[n]);
  KEXPECT_EQ(n, 7u);  // no "srcversion" without its tag

  char buf[4096], expect[32];
  KEXPECT_STREQ(show_file(mod, "version", buf), "1.2\n");
  KEXPECT_STREQ(show_file(mod, "initstate", buf), "live\n");
  KEXPECT_STREQ(show_file(mod, "initsize", buf), "0\n");
  KEXPECT_STREQ(show_file(mod, "taint", buf), "O\n");
  KEXPECT_STREQ(show_file(mod, "refcnt", buf), "0\n");
  snprintf(expect, sizeof(expect), "%u\n", mod->core_size);
  KEXPECT_STREQ(show_file(mod, "coresize", buf), expect);
  KEXPECT_STREQ(show_file(mod, "srcversion", buf), "(none)");
  KEXPECT(mod->holders_dir != nullptr);
  KEXPECT(mod->sect_attrs != nullptr);

  KEXPECT_EQ(unload("ztest_moddir"), 0);
  KEXPECT(kset_find_obj(module_kset, "ztest_moddir") == nullptr);
}

// The entry name in dir's sysfs directory, or null; its reference is
// dropped at once, as the tests only look.
sysfs_dirent* entry(kobject* dir, const char* name) {
  sysfs_dirent* sd = sysfs_get_dirent(dir->sd, nullptr, name);
  if (sd) sysfs_put(sd);
  return sd;
}

KTEST(module_sysfs, holders_link_the_users_and_notes_hold_the_note_bytes) {
  module_fixture fixture;
  KASSERT_EQ(load(module_a()), 0);
  KASSERT_EQ(load(module_b("ZTEST note")), 0);
  module* a = lookup("ztest_a");
  module* b = lookup("ztest_b");
  KASSERT(a && b);
  sysfs_dirent* link = entry(a->holders_dir, "ztest_b");
  KEXPECT(link != nullptr && sysfs_type(link) == SYSFS_KOBJ_LINK);
  KEXPECT(entry(b->holders_dir, "ztest_a") == nullptr);

  // The note section read through its file, whole and from an offset.
  KEXPECT(a->notes_attrs == nullptr);  // no note section, no "notes"
  sysfs_dirent* notes_dir = entry(&b->mkobj.kobj, "notes");
  KASSERT(notes_dir != nullptr);
  sysfs_dirent* file = sysfs_get_dirent(notes_dir, nullptr, ".note.ztest");
  KASSERT(file != nullptr);
  bin_attribute* attr = file->s_bin_attr.bin_attr;
  KEXPECT_EQ(attr->size, 10u);
  char buf[16] = {};
  KEXPECT_EQ(attr->read(nullptr, nullptr, attr, buf, 0, 10), 10);
  KEXPECT_STREQ(buf, "ZTEST note");
  memset(buf, 0, sizeof buf);
  KEXPECT_EQ(attr->read(nullptr, nullptr, attr, buf, 6, 4), 4);
  KEXPECT_STREQ(buf, "note");
  sysfs_put(file);

  KEXPECT_EQ(unload("ztest_b"), 0);
  KEXPECT(entry(a->holders_dir, "ztest_b") == nullptr);
  KEXPECT_EQ(unload("ztest_a"), 0);
}

KTEST(module_sysfs, name_of_a_built_in_directory_is_taken) {
  module_fixture fixture;
  module_kobject* builtin = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  builtin->kobj.kset = module_kset;
  KASSERT_EQ(kobject_init_and_add(&builtin->kobj, &module_ktype, nullptr, "ztest_builtin"), 0);
  KEXPECT_EQ(load(simple_module("ztest_builtin")), -EINVAL);
  KEXPECT(lookup("ztest_builtin") == nullptr);
  kobject_put(&builtin->kobj);
  kfree(builtin);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(module_loader, disabled_modules_refuse_both_calls) {
  module_fixture fixture;
  modules_disabled = 1;
  KEXPECT_EQ(sys_init_module(0, 0, 0), -EPERM);
  KEXPECT_EQ(unload("ztest_permanent"), -EPERM);
  modules_disabled = 0;
  // A length below an ELF header is refused before anything is copied.
  KEXPECT_EQ(sys_init_module(0, 51, 0), -ENOEXEC);
}

// A program loads modules from files: the flags, the file sizes and the
// right to load are checked as it sees them.
KTEST(module_loader, finit_module_from_a_program) {
  ktest::exec_env env;
  if (!module_sysfs_initialized) KEXPECT_EQ(param_sysfs_init(), 0);
  struct file_image {
    const char* name;
    image_builder* b;
    u32 cut;  // bytes kept, when not 0
  } files[] = {
      {"good.ko", simple_module("ztest_finit"), 0},
      {"stale.ko", simple_module("ztest_finit"), 0},
      {"short.ko", simple_module("ztest_finit"), 51},
  };
  for (file_image& f : files) {
    u32 len;
    char* image = static_cast<char*>(f.b->build(&len));
    if (f.b == files[1].b) {
      // Another kernel's version magic: one byte of it changed.
      u32 n = static_cast<u32>(strlen(vermagic));
      for (u32 i = 0; i + n <= len; ++i)
        if (!memcmp(image + i, vermagic, n)) {
          image[i] ^= 1;
          break;
        }
    }
    env.files.add(f.name, image, f.cut ? f.cut : len);
    vfree(image);
    kfree(f.b);
  }
  env.files.add("empty.ko", "", 0);
  ktest::program_run run(env, "core_misc", "finit");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  KEXPECT(lookup("ztest_finit") != nullptr);
  KEXPECT_EQ(unload("ztest_finit"), 0);
}

}  // namespace
}  // namespace zelvo
