// The text of /proc/modules and the module list of oops reports.
#include "internal.h"

#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

// The taint letters of a module, in the order 'O', 'F', 'C'.
char* taint_letters(const module* mod, char* p) {
  if (mod->taints & MODULE_TAINT_OOT) *p++ = 'O';
  if (mod->taints & MODULE_TAINT_FORCED) *p++ = 'F';
  if (mod->taints & MODULE_TAINT_CRAP) *p++ = 'C';
  return p;
}

const char* state_word(const module* mod) {
  if (mod->state == MODULE_STATE_GOING) return "Unloading";
  if (mod->state == MODULE_STATE_COMING) return "Loading";
  return "Live";
}

void print_unload_info(seq_file* m, module* mod) {
  bool printed = false;
  module_usage_link* use;
  list_for_each_entry(use, &mod->users, source_list) {
    seq_printf(m, "%s,", use->source->name);
    printed = true;
  }
  if (mod->init && !mod->exit) {
    seq_puts(m, "[permanent],");
    printed = true;
  }
  if (!printed) seq_puts(m, "-");
}

void* m_start(seq_file*, s64* pos) {
  mutex_lock(&module_mutex);
  s64 n = 0;
  for (list_head* p = modules.next; p != &modules; p = p->next)
    if (n++ == *pos) return p;
  return nullptr;
}

void* m_next(seq_file*, void* v, s64* pos) {
  ++*pos;
  list_head* p = static_cast<list_head*>(v)->next;
  return p == &modules ? nullptr : p;
}

void m_stop(seq_file*, void*) { mutex_unlock(&module_mutex); }

int m_show(seq_file* m, void* v) {
  module* mod = container_of(static_cast<list_head*>(v), module, list);
  if (mod->state == MODULE_STATE_UNFORMED) return 0;
  char buf[8];
  seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
  seq_printf(m, " %lu ", module_refcount(mod));
  print_unload_info(m, mod);
  seq_printf(m, " %s", state_word(mod));
  seq_printf(m, " 0x%pK", mod->core_base);
  if (mod->taints) seq_printf(m, " %s", module_flags(mod, buf));
  seq_puts(m, "\n");
  return 0;
}

}  // namespace

const seq_operations modules_op = {m_start, m_stop, m_next, m_show};

char* module_flags(module* mod, char* buf) {
  char* p = buf;
  if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
    *p++ = '(';
    p = taint_letters(mod, p);
    if (mod->state == MODULE_STATE_GOING) *p++ = '-';
    if (mod->state == MODULE_STATE_COMING) *p++ = '+';
    *p++ = ')';
  }
  *p = 0;
  return buf;
}

void print_modules() {
  char buf[8];
  printk(KERN_DEFAULT "Modules linked in:");
  module* mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED) continue;
    printk(" %s%s", mod->name, module_flags(mod, buf));
  }
  if (last_unloaded_module[0]) printk(" [last unloaded: %s]", last_unloaded_module);
  printk("\n");
}

}  // namespace zelvo
