// REL relocations of loadable modules and the modules' bus-error tables.
//
// o32 modules carry their addends in the relocated words. A HI16 place is
// only written once the LO16 that follows it is known, because the carry out
// of the sign-extended low half decides the high half.
#include <asm/module.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/kaddr.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32* word_at(u32 place) { return from_kaddr<u32>(place); }

void free_hi16_list(module* me) {
  for (mips_hi16* l = me->arch.r_mips_hi16_list; l;) {
    mips_hi16* next = l->next;
    kfree(l);
    l = next;
  }
  me->arch.r_mips_hi16_list = nullptr;
}

int apply_r_mips_none(module*, u32, u32) { return 0; }

int apply_r_mips_32_rel(module*, u32 place, u32 v) {
  *word_at(place) += v;
  return 0;
}

int apply_r_mips_26_rel(module* me, u32 place, u32 v) {
  if (v % 4) {
    printk(KERN_ERR "module %s: dangerous R_MIPS_26 REL relocation\n", me->name);
    return -ENOEXEC;
  }
  if ((v & 0xf0000000u) != ((place + 4) & 0xf0000000u)) {
    printk(KERN_ERR "module %s: relocation overflow\n", me->name);
    return -ENOEXEC;
  }
  u32* w = word_at(place);
  *w = (*w & ~0x03ffffffu) | ((*w + (v >> 2)) & 0x03ffffffu);
  return 0;
}

int apply_r_mips_hi16_rel(module* me, u32 place, u32 v) {
  auto* n = static_cast<mips_hi16*>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
  if (!n) return -ENOMEM;
  n->addr = place;
  n->value = v;
  n->next = me->arch.r_mips_hi16_list;
  me->arch.r_mips_hi16_list = n;
  return 0;
}

int apply_r_mips_lo16_rel(module* me, u32 place, u32 v) {
  u32* lo_word = word_at(place);
  u32 lo = static_cast<u32>(static_cast<s32>(static_cast<s16>(*lo_word & 0xffff)));
  for (mips_hi16* l = me->arch.r_mips_hi16_list; l;) {
    if (l->value != v) {
      free_hi16_list(me);
      printk(KERN_ERR "module %s: dangerous R_MIPS_LO16 REL relocation\n", me->name);
      return -ENOEXEC;
    }
    u32* hi_word = word_at(l->addr);
    u32 val = ((*hi_word & 0xffff) << 16) + lo + v;
    u32 high = ((val >> 16) + ((val >> 15) & 1)) & 0xffff;
    *hi_word = (*hi_word & 0xffff0000u) | high;
    mips_hi16* next = l->next;
    kfree(l);
    l = next;
  }
  me->arch.r_mips_hi16_list = nullptr;
  *lo_word = (*lo_word & 0xffff0000u) | ((v + lo) & 0xffff);
  return 0;
}

using reloc_handler = int (*)(module* me, u32 place, u32 value);

constexpr reloc_handler reloc_handlers_rel[8] = {
    apply_r_mips_none, nullptr, apply_r_mips_32_rel, nullptr, apply_r_mips_26_rel,
    apply_r_mips_hi16_rel, apply_r_mips_lo16_rel, nullptr,
};

spinlock dbe_lock;
list_head dbe_list = {&dbe_list, &dbe_list};

// One relocation; 1 when it is skipped (an unresolved weak symbol).
int apply_one(const Elf32_Rel& rel, const Elf32_Shdr& target, const Elf32_Shdr& symsec, const char* strtab,
              module* me) {
  u32 symno = ELF32_R_SYM(rel.r_info);
  u32 type = ELF32_R_TYPE(rel.r_info);
  // The place and the symbol come from the image: keep them inside their
  // sections, so that a damaged object cannot make us write elsewhere.
  if (symno >= symsec.sh_size / sizeof(Elf32_Sym) || rel.r_offset > target.sh_size ||
      target.sh_size - rel.r_offset < 4 || rel.r_offset % 4) {
    printk(KERN_ERR "module %s: bad relocation\n", me->name);
    return -ENOEXEC;
  }
  const Elf32_Sym& sym = from_kaddr<const Elf32_Sym>(symsec.sh_addr)[symno];
  if (sym.st_value >= MODULE_SYMBOL_UNRESOLVED) {
    if (ELF32_ST_BIND(sym.st_info) == STB_WEAK) return 0;
    printk(KERN_WARNING "%s: Unknown symbol %s\n", me->name, strtab + sym.st_name);
    return -ENOENT;
  }
  reloc_handler h = type < 8 ? reloc_handlers_rel[type] : nullptr;
  if (!h) {
    printk(KERN_ERR "module %s: unsupported relocation type %u\n", me->name, type);
    return -ENOEXEC;
  }
  return h(me, target.sh_addr + rel.r_offset, sym.st_value);
}

}  // namespace

int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec, module* me) {
  const Elf32_Shdr& relsh = sechdrs[relsec];
  const auto* rel = from_kaddr<const Elf32_Rel>(relsh.sh_addr);
  u32 count = relsh.sh_size / sizeof(Elf32_Rel);
  const Elf32_Shdr& target = sechdrs[relsh.sh_info];
  me->arch.r_mips_hi16_list = nullptr;
  for (u32 i = 0; i < count; i++) {
    if (int err = apply_one(rel[i], target, sechdrs[symindex], strtab, me)) {
      free_hi16_list(me);
      return err;
    }
  }
  if (me->arch.r_mips_hi16_list) {
    free_hi16_list(me);
    return -ENOEXEC;
  }
  return 0;
}

int module_frob_arch_sections(Elf32_Ehdr*, Elf32_Shdr*, char*, module*) { return 0; }

int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me) {
  INIT_LIST_HEAD(&me->arch.dbe_list);
  const char* secstrings = from_kaddr<const char>(sechdrs[hdr->e_shstrndx].sh_addr);
  for (u32 i = 1; i < hdr->e_shnum; i++) {
    const Elf32_Shdr& s = sechdrs[i];
    if (strcmp(secstrings + s.sh_name, "__dbe_table")) continue;
    me->arch.dbe_table_start = from_kaddr<const exception_table_entry>(s.sh_addr);
    me->arch.dbe_table_end = from_kaddr<const exception_table_entry>(s.sh_addr + s.sh_size);
    spin_lock_irq(&dbe_lock);
    list_add(&me->arch.dbe_list, &dbe_list);
    spin_unlock_irq(&dbe_lock);
    break;
  }
  return 0;
}

void module_arch_cleanup(module* mod) {
  spin_lock_irq(&dbe_lock);
  list_del_init(&mod->arch.dbe_list);
  spin_unlock_irq(&dbe_lock);
}

const exception_table_entry* search_module_dbetables(unsigned long addr) {
  spin_irqsave_guard guard(&dbe_lock);
  module* m;
  list_for_each_entry(m, &dbe_list, arch.dbe_list) {
    if (m->arch.dbe_table_end <= m->arch.dbe_table_start) continue;
    if (auto* e = search_extable(m->arch.dbe_table_start, m->arch.dbe_table_end - 1, addr)) return e;
  }
  return nullptr;
}

}  // namespace zelvo
