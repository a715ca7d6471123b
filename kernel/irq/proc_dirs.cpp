// /proc/irq: the default affinity, and for each configured line its
// affinity (as a mask and as a list), the driver's hint, its node and the
// spurious detector's counts, with one directory per handler name.
#include <asm/uaccess.h>
#include <zelvo/bitmap.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "internals.h"

namespace zelvo {

// Non-zero: affinity files refuse writes.
int no_irq_affinity;

namespace {

proc_dir_entry* root_irq_dir;
constexpr size_t MAX_NAMELEN = 128;
constexpr size_t MAX_INPUT = 128;  // longest mask or list text accepted

void* irq_data_of(unsigned int irq) { return reinterpret_cast<void*>(static_cast<uintptr_t>(irq)); }
unsigned int irq_of(seq_file* m) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(m->priv)); }
unsigned int irq_of(file* f) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(PDE_DATA(f->f_inode))); }

void show_mask(seq_file* m, const cpumask* mask, bool list) {
  char text[64];
  if (list)
    bitmap_scnlistprintf(text, sizeof(text), mask->bits, NR_CPUS);
  else
    bitmap_scnprintf(text, sizeof(text), mask->bits, NR_CPUS);
  seq_printf(m, "%s\n", text);
}

// The user's text, terminated, in buf; the error of the copy otherwise.
int text_from_user(char* buf, u32 ubuf, size_t count) {
  if (count >= MAX_INPUT) return -EINVAL;
  if (copy_from_user(buf, ubuf, static_cast<u32>(count))) return -EFAULT;
  buf[count] = 0;
  return 0;
}

int parse_mask(u32 ubuf, size_t count, cpumask* mask, bool list) {
  char text[MAX_INPUT];
  int err = text_from_user(text, ubuf, count);
  if (err) return err;
  *mask = {};
  return list ? bitmap_parselist(text, mask->bits, NR_CPUS)
              : __bitmap_parse(text, static_cast<unsigned int>(count), mask->bits, NR_CPUS);
}

bool any_online(const cpumask* mask) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) return true;
  return false;
}

int affinity_show(seq_file* m, bool list) {
  irq_desc* desc = irq_to_desc(irq_of(m));
  show_mask(m, &desc->irq_data.affinity, list);
  return 0;
}
int irq_affinity_proc_show(seq_file* m, void*) { return affinity_show(m, false); }
int irq_affinity_list_proc_show(seq_file* m, void*) { return affinity_show(m, true); }

ssize_t affinity_write(file* f, u32 buf, size_t count, bool list) {
  unsigned int irq = irq_of(f);
  if (!irq_can_set_affinity(irq) || no_irq_affinity) return -EIO;
  cpumask mask;
  int err = parse_mask(buf, count, &mask, list);
  if (err) return err;
  // No online CPU in the mask: the line goes back to the default.
  if (!any_online(&mask)) return irq_select_affinity_usr(irq, &mask) ? -EINVAL : static_cast<ssize_t>(count);
  irq_set_affinity(irq, &mask);
  return static_cast<ssize_t>(count);
}
ssize_t irq_affinity_proc_write(file* f, u32 buf, size_t count, s64*) { return affinity_write(f, buf, count, false); }
ssize_t irq_affinity_list_proc_write(file* f, u32 buf, size_t count, s64*) {
  return affinity_write(f, buf, count, true);
}

int irq_affinity_hint_proc_show(seq_file* m, void*) {
  irq_desc* desc = irq_to_desc(irq_of(m));
  cpumask mask = {};
  u32 flags = spin_lock_irqsave(&desc->lock);
  if (desc->affinity_hint) mask = *desc->affinity_hint;
  spin_unlock_irqrestore(&desc->lock, flags);
  show_mask(m, &mask, false);
  return 0;
}

int irq_node_proc_show(seq_file* m, void*) {
  seq_printf(m, "%d\n", irq_to_desc(irq_of(m))->irq_data.node);
  return 0;
}

int irq_spurious_proc_show(seq_file* m, void*) {
  irq_desc* desc = irq_to_desc(irq_of(m));
  seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->count, desc->unhandled,
             jiffies_to_msecs(desc->last_unhandled));
  return 0;
}

int default_affinity_show(seq_file* m, void*) {
  show_mask(m, &irq_default_affinity, false);
  return 0;
}

ssize_t default_affinity_write(file*, u32 buf, size_t count, s64*) {
  cpumask mask;
  int err = parse_mask(buf, count, &mask, false);
  if (err) return err;
  if (!any_online(&mask)) return -EINVAL;
  irq_default_affinity = mask;
  return static_cast<ssize_t>(count);
}

// One single-record file per show routine, with the line as its data.
template <int (*Show)(seq_file*, void*)>
int open_single(inode* ino, file* f) {
  return single_open(f, Show, PDE_DATA(ino));
}

template <int (*Show)(seq_file*, void*), ssize_t (*Write)(file*, u32, size_t, s64*) = nullptr>
constexpr file_operations single_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = Write, .open = open_single<Show>, .release = single_release};

const file_operations irq_affinity_proc_fops = single_fops<irq_affinity_proc_show, irq_affinity_proc_write>;
const file_operations irq_affinity_list_proc_fops =
    single_fops<irq_affinity_list_proc_show, irq_affinity_list_proc_write>;
const file_operations irq_affinity_hint_proc_fops = single_fops<irq_affinity_hint_proc_show>;
const file_operations irq_node_proc_fops = single_fops<irq_node_proc_show>;
const file_operations irq_spurious_proc_fops = single_fops<irq_spurious_proc_show>;
const file_operations default_affinity_proc_fops = single_fops<default_affinity_show, default_affinity_write>;

struct line_file {
  const char* name;
  u16 mode;
  const file_operations* fops;
};
const line_file line_files[] = {
    {"smp_affinity", 0600, &irq_affinity_proc_fops},
    {"affinity_hint", 0400, &irq_affinity_hint_proc_fops},
    {"smp_affinity_list", 0600, &irq_affinity_list_proc_fops},
    {"node", 0444, &irq_node_proc_fops},
    {"spurious", 0444, &irq_spurious_proc_fops},
};

// Whether another action of the line already has this name (descriptor
// lock held): sharers with one name share one directory.
bool name_unique(irq_desc* desc, irqaction* nw) {
  for (irqaction* a = desc->action; a; a = a->next)
    if (a != nw && a->name && !strcmp(a->name, nw->name)) return false;
  return true;
}

}  // namespace

void register_irq_proc(unsigned int irq, irq_desc* desc) {
  if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip || desc->proc_dir) return;
  char name[MAX_NAMELEN];
  snprintf(name, sizeof(name), "%d", irq);
  desc->proc_dir = proc_mkdir(name, root_irq_dir);
  if (!desc->proc_dir) return;
  for (const line_file& lf : line_files) proc_create_data(lf.name, lf.mode, desc->proc_dir, lf.fops, irq_data_of(irq));
}

void unregister_irq_proc(unsigned int irq, irq_desc* desc) {
  if (!root_irq_dir || !desc->proc_dir) return;
  for (const line_file& lf : line_files) remove_proc_entry(lf.name, desc->proc_dir);
  char name[MAX_NAMELEN];
  snprintf(name, sizeof(name), "%u", irq);
  remove_proc_entry(name, root_irq_dir);
  desc->proc_dir = nullptr;
}

void register_handler_proc(unsigned int irq, irqaction* action) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !desc->proc_dir || action->proc_dir || !action->name) return;
  u32 flags = spin_lock_irqsave(&desc->lock);
  bool unique = name_unique(desc, action);
  spin_unlock_irqrestore(&desc->lock, flags);
  if (!unique) return;
  char name[MAX_NAMELEN];
  strlcpy(name, action->name, sizeof(name));
  action->proc_dir = proc_mkdir(name, desc->proc_dir);
}

void unregister_handler_proc(unsigned int irq, irqaction* action) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !action->proc_dir) return;
  char name[MAX_NAMELEN];
  strlcpy(name, action->name, sizeof(name));
  remove_proc_entry(name, desc->proc_dir);
  action->proc_dir = nullptr;
}

void init_irq_proc() {
  root_irq_dir = proc_mkdir("irq", nullptr);
  if (!root_irq_dir) return;
  proc_create("irq/default_smp_affinity", 0600, nullptr, &default_affinity_proc_fops);
  for (unsigned int irq = 0; irq < NR_IRQS; ++irq) {
    irq_desc* desc = irq_to_desc(irq);
    if (desc) register_irq_proc(irq, desc);
  }
}

}  // namespace zelvo
