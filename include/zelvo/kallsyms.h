// Names of kernel addresses: the kernel's own compressed symbol table and
// the symbols of loaded modules.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct module;
struct seq_operations;

// Room for the longest symbol text, terminator included.
inline constexpr int KSYM_SYMBOL_LEN = 224;
// A symbol name: at most 127 characters and the terminator.
inline constexpr int KSYM_NAME_LEN = 128;

// The kernel's symbol table as the build lays it out: count symbols with
// ascending addresses; per symbol a length byte and that many token
// numbers, whose texts spell the type letter and the name; the names offset
// of every 256th symbol; and 256 tokens.
struct kallsyms_table {
  u32 num_syms;
  const u32* addresses;
  const u8* names;
  const u32* markers;
  const char* token_table;
  const u16* token_index;
};

// The linked kernel's table (empty when the build made none).
const kallsyms_table& kernel_kallsyms();

// Expands symbol entry at names offset off of t into result (at most
// maxlen bytes with the terminator; the type letter dropped); returns the
// offset of the next entry.
u32 kallsyms_expand_symbol(const kallsyms_table& t, u32 off, char* result, size_t maxlen);
// The index of the symbol containing addr in t, with its size and offset;
// end_of_text bounds the last symbol.
u32 get_symbol_pos(const kallsyms_table& t, unsigned long addr, unsigned long end_of_text, unsigned long* size,
                   unsigned long* offset);
// The names offset of symbol n.
u32 get_symbol_offset(const kallsyms_table& t, u32 n);
// The type letter of the entry at names offset off.
char kallsyms_get_symbol_type(const kallsyms_table& t, u32 off);

// Whether addr lies in the kernel's text, init text or the gate area.
bool is_ksym_addr(unsigned long addr);

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset, char** modname,
                            char* namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset);
int lookup_symbol_name(unsigned long addr, char* symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname, char* name);
unsigned long kallsyms_lookup_name(const char* name);
int kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr), void* data);

// name+0xoffset/0xsize of the symbol containing address (with " [module]"
// for module code), or 0x and the address when no symbol contains it.
int sprint_symbol(char* buffer, unsigned long address);
// The same without +0xoffset/0xsize.
int sprint_symbol_no_offset(char* buffer, unsigned long address);
// sprint_symbol of a return address: looks up address - 1, so that a call at
// the very end of a function resolves to that function.
int sprint_backtrace(char* buffer, unsigned long address);
// Logs fmt with the address formatted as sprint_symbol does.
void __print_symbol(const char* fmt, unsigned long address);

// The lines of /proc/kallsyms; the open file's private data is a
// kallsyms_iter from kallsyms_iter_alloc (null: -ENOMEM).
struct kallsyms_iter;
kallsyms_iter* kallsyms_iter_alloc();
void kallsyms_iter_free(kallsyms_iter* iter);
extern const seq_operations kallsyms_op;

// ---- Module symbols ---------------------------------------------------------

const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset, char** modname,
                                  char* namebuf);
int lookup_module_symbol_name(unsigned long addr, char* symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                               char* name);
int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported);
unsigned long module_kallsyms_lookup_name(const char* name);
int module_kallsyms_on_each_symbol(int (*fn)(void* data, const char* name, module* mod, unsigned long addr),
                                   void* data);
bool is_module_percpu_address(unsigned long addr);

}  // namespace zelvo
