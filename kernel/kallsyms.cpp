// Kernel symbol lookup: addresses to names and back over the compressed
// table that the build links into the image, with the loaded modules'
// symbols after it.
//
// The hosted build links no table: its kernel code is native host code,
// whose 64-bit addresses the table's 32-bit words cannot hold, so there
// kernel addresses fall back to their raw value and only module symbols
// have names.
#include <asm/sections.h>
#include <zelvo/errno.h>
#include <zelvo/ctype.h>
#include <zelvo/kaddr.h>
#include <zelvo/kallsyms.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

// Made by the build's kallsyms tool; absent (null) when it made none.
extern "C" {
extern const zelvo::u32 kallsyms_num_syms __attribute__((weak));
extern const zelvo::u32 kallsyms_addresses[] __attribute__((weak));
extern const zelvo::u8 kallsyms_names[] __attribute__((weak));
extern const zelvo::u32 kallsyms_markers[] __attribute__((weak));
extern const char kallsyms_token_table[] __attribute__((weak));
extern const zelvo::u16 kallsyms_token_index[] __attribute__((weak));
}

namespace zelvo {

const kallsyms_table& kernel_kallsyms() {
  static const kallsyms_table table = {&kallsyms_num_syms ? kallsyms_num_syms : 0u,
                                       kallsyms_addresses,
                                       kallsyms_names,
                                       kallsyms_markers,
                                       kallsyms_token_table,
                                       kallsyms_token_index};
  return table;
}

u32 kallsyms_expand_symbol(const kallsyms_table& t, u32 off, char* result, size_t maxlen) {
  const u8* data = &t.names[off];
  u32 len = *data++;
  u32 next = off + len + 1;
  bool skipped_first = false;
  while (len--) {
    const char* tptr = &t.token_table[t.token_index[*data++]];
    for (; *tptr; tptr++) {
      if (!skipped_first) {
        skipped_first = true;
        continue;
      }
      if (maxlen <= 1) goto tail;
      *result++ = *tptr;
      maxlen--;
    }
  }
tail:
  if (maxlen) *result = 0;
  return next;
}

char kallsyms_get_symbol_type(const kallsyms_table& t, u32 off) {
  return t.token_table[t.token_index[t.names[off + 1]]];
}

u32 get_symbol_offset(const kallsyms_table& t, u32 n) {
  u32 off = t.markers[n >> 8];
  for (u32 i = 0; i < (n & 0xff); i++) off += t.names[off] + 1u;
  return off;
}

u32 get_symbol_pos(const kallsyms_table& t, unsigned long addr, unsigned long end_of_text, unsigned long* size,
                   unsigned long* offset) {
  u32 low = 0, high = t.num_syms;
  while (high - low > 1) {
    u32 mid = low + (high - low) / 2;
    if (t.addresses[mid] <= addr) low = mid;
    else high = mid;
  }
  while (low && t.addresses[low - 1] == t.addresses[low]) --low;
  unsigned long start = t.addresses[low];
  unsigned long end = end_of_text;
  for (u32 i = low + 1; i < t.num_syms; i++) {
    if (t.addresses[i] > start) {
      end = t.addresses[i];
      break;
    }
  }
  if (size) *size = end - start;
  if (offset) *offset = addr - start;
  return low;
}

namespace {

bool in_init_text(unsigned long addr) { return addr >= init_text_start() && addr <= init_text_end(); }

// The containing kernel symbol's index, or false when the table has none
// for addr.
bool kernel_symbol_pos(unsigned long addr, u32* pos, unsigned long* size, unsigned long* offset) {
  const kallsyms_table& t = kernel_kallsyms();
  if (!t.num_syms || !is_ksym_addr(addr) || addr < t.addresses[0]) return false;
  unsigned long end = in_init_text(addr) ? init_text_end() : kernel_text_end();
  *pos = get_symbol_pos(t, addr, end, size, offset);
  return true;
}

int format_symbol(char* buffer, unsigned long address, int symbol_offset, bool add_offset) {
  char* modname;
  unsigned long size, offset;
  address += symbol_offset;
  const char* name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
#ifdef ZELVO_HOSTED
  // The hosted kernel's own code is native: the board names its functions.
  u64 host_offset, host_size;
  if (!name && zs_host_symbol(address, buffer, KSYM_NAME_LEN, &host_offset, &host_size)) {
    name = buffer;
    offset = static_cast<unsigned long>(host_offset);
    size = static_cast<unsigned long>(host_size);
    modname = nullptr;
  }
#endif
  if (!name) return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
  if (name != buffer) strlcpy(buffer, name, KSYM_NAME_LEN);
  int len = static_cast<int>(strlen(buffer));
  if (add_offset)
    len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", offset - symbol_offset, size);
  if (modname) len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
  return len;
}

}  // namespace

bool is_ksym_addr(unsigned long addr) {
  if (addr >= kernel_text_start() && addr <= kernel_text_end()) return true;
  if (addr <= 0xffffffffu && in_gate_area_no_mm(static_cast<u32>(addr))) return true;
  return in_init_text(addr);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset) {
  u32 pos;
  char namebuf[KSYM_NAME_LEN];
  if (kernel_symbol_pos(addr, &pos, symbolsize, offset)) return true;
  return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
}

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset, char** modname,
                            char* namebuf) {
  namebuf[KSYM_NAME_LEN - 1] = 0;
  namebuf[0] = 0;
  u32 pos;
  if (kernel_symbol_pos(addr, &pos, symbolsize, offset)) {
    const kallsyms_table& t = kernel_kallsyms();
    kallsyms_expand_symbol(t, get_symbol_offset(t, pos), namebuf, KSYM_NAME_LEN);
    if (modname) *modname = nullptr;
    return namebuf;
  }
  return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int lookup_symbol_name(unsigned long addr, char* symname) {
  symname[0] = 0;
  symname[KSYM_NAME_LEN - 1] = 0;
  u32 pos;
  unsigned long size, offset;
  if (kernel_symbol_pos(addr, &pos, &size, &offset)) {
    const kallsyms_table& t = kernel_kallsyms();
    kallsyms_expand_symbol(t, get_symbol_offset(t, pos), symname, KSYM_NAME_LEN);
    return 0;
  }
  return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname, char* name) {
  name[0] = 0;
  name[KSYM_NAME_LEN - 1] = 0;
  u32 pos;
  if (kernel_symbol_pos(addr, &pos, size, offset)) {
    const kallsyms_table& t = kernel_kallsyms();
    kallsyms_expand_symbol(t, get_symbol_offset(t, pos), name, KSYM_NAME_LEN);
    modname[0] = 0;
    return 0;
  }
  return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

unsigned long kallsyms_lookup_name(const char* name) {
  const kallsyms_table& t = kernel_kallsyms();
  char namebuf[KSYM_NAME_LEN];
  for (u32 i = 0, off = 0; i < t.num_syms; i++) {
    off = kallsyms_expand_symbol(t, off, namebuf, sizeof(namebuf));
    if (!strcmp(namebuf, name)) return t.addresses[i];
  }
  return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr), void* data) {
  const kallsyms_table& t = kernel_kallsyms();
  char namebuf[KSYM_NAME_LEN];
  for (u32 i = 0, off = 0; i < t.num_syms; i++) {
    off = kallsyms_expand_symbol(t, off, namebuf, sizeof(namebuf));
    if (int r = fn(data, namebuf, nullptr, t.addresses[i])) return r;
  }
  return module_kallsyms_on_each_symbol(fn, data);
}

int sprint_symbol(char* buffer, unsigned long address) { return format_symbol(buffer, address, 0, true); }

int sprint_symbol_no_offset(char* buffer, unsigned long address) { return format_symbol(buffer, address, 0, false); }

int sprint_backtrace(char* buffer, unsigned long address) { return format_symbol(buffer, address, -1, true); }

void __print_symbol(const char* fmt, unsigned long address) {
  char buffer[KSYM_SYMBOL_LEN];
  sprint_symbol(buffer, address);
  printk(fmt, buffer);
}

// ---- /proc/kallsyms -----------------------------------------------------------

struct kallsyms_iter {
  u64 pos;
  unsigned long value;
  u32 nameoff;
  char type;
  char name[KSYM_NAME_LEN];
  char module_name[MODULE_NAME_LEN];
  int exported;
};

namespace {

bool get_ksymbol_mod(kallsyms_iter* iter) {
  const kallsyms_table& t = kernel_kallsyms();
  return module_get_kallsym(static_cast<unsigned int>(iter->pos - t.num_syms), &iter->value, &iter->type,
                            iter->name, iter->module_name, &iter->exported) >= 0;
}

void get_ksymbol_core(kallsyms_iter* iter) {
  const kallsyms_table& t = kernel_kallsyms();
  u32 off = iter->nameoff;
  iter->module_name[0] = 0;
  iter->value = t.addresses[iter->pos];
  iter->type = kallsyms_get_symbol_type(t, off);
  iter->nameoff = kallsyms_expand_symbol(t, off, iter->name, sizeof(iter->name));
}

void reset_iter(kallsyms_iter* iter, u64 new_pos) {
  iter->name[0] = 0;
  iter->nameoff = get_symbol_offset(kernel_kallsyms(), static_cast<u32>(new_pos));
  iter->pos = new_pos;
}

bool update_iter(kallsyms_iter* iter, u64 pos) {
  const kallsyms_table& t = kernel_kallsyms();
  if (pos >= t.num_syms) {
    iter->pos = pos;
    return get_ksymbol_mod(iter);
  }
  if (pos != iter->pos) reset_iter(iter, pos);
  get_ksymbol_core(iter);
  iter->pos++;
  return true;
}

void* s_start(seq_file* m, s64* pos) {
  auto* iter = static_cast<kallsyms_iter*>(m->priv);
  return update_iter(iter, *pos) ? iter : nullptr;
}

void* s_next(seq_file* m, void* p, s64* pos) {
  ++*pos;
  return update_iter(static_cast<kallsyms_iter*>(p), *pos) ? p : nullptr;
}

void s_stop(seq_file*, void*) {}

int s_show(seq_file* m, void* p) {
  auto* iter = static_cast<kallsyms_iter*>(p);
  if (!iter->name[0]) return 0;
  void* addr = from_kaddr(static_cast<u32>(iter->value));
  if (iter->module_name[0]) {
    char type = iter->exported ? static_cast<char>(toupper(iter->type)) : static_cast<char>(tolower(iter->type));
    seq_printf(m, "%pK %c %s\t[%s]\n", addr, type, iter->name, iter->module_name);
  } else {
    seq_printf(m, "%pK %c %s\n", addr, iter->type, iter->name);
  }
  return 0;
}

}  // namespace

kallsyms_iter* kallsyms_iter_alloc() {
  auto* iter = static_cast<kallsyms_iter*>(kzalloc(sizeof(kallsyms_iter), GFP_KERNEL));
  if (iter && kernel_kallsyms().num_syms) reset_iter(iter, 0);
  return iter;
}

void kallsyms_iter_free(kallsyms_iter* iter) { kfree(iter); }

const seq_operations kallsyms_op = {s_start, s_stop, s_next, s_show};

}  // namespace zelvo
