// /proc/irq: a directory per configured line with its five files, one
// handler directory per distinct name, and the affinity write rules.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "../../fs/proc/ktest_proc.h"
#include "internals.h"
#include "test_lines.h"

namespace zelvo {
namespace {

proc_dir_entry* child(proc_dir_entry* dir, const char* name) {
  for (proc_dir_entry* de = dir->subdir; de; de = de->next)
    if (!strcmp(de->name, name)) return de;
  return nullptr;
}

proc_dir_entry* irq_dir() {
  ktest::proc_mnt();
  if (!child(&proc_root, "irq")) init_irq_proc();
  return child(&proc_root, "irq");
}

// Reads the whole file into text; the length.
ssize_t read_file(proc_dir_entry* de, char* text, size_t size) {
  ktest::proc_open_file o(de);
  memset(text, 0, size);
  return o.read(text, size - 1);
}

ssize_t write_file(proc_dir_entry* de, const char* text) {
  char copy[64];  // on the kernel stack, where user copies reach it
  strlcpy(copy, text, sizeof(copy));
  ktest::proc_open_file o(de);
  return o.f.f_op->write(&o.f, __user_copy_kaddr(copy), strlen(copy), &o.f.f_pos);
}

int set_affinity_ok(irq_data*, const cpumask*, bool) { return 0; }
irq_chip steerable_chip = {.name = "steer", .irq_mask = irq_test::log_mask, .irq_unmask = irq_test::log_unmask,
                           .irq_set_affinity = set_affinity_ok};

irqreturn_t no_handler(int, void*) { return IRQ_NONE; }

constexpr unsigned int LINE = 121;

KTEST(irq_proc, line_directory_has_its_files_and_one_entry_per_handler_name) {
  irq_test::fresh_line(LINE, &irq_test::plain_chip, handle_level_irq);
  proc_dir_entry* root = irq_dir();
  KASSERT(root != nullptr);
  KEXPECT(child(root, "default_smp_affinity") != nullptr);
  register_irq_proc(LINE, irq_to_desc(LINE));
  proc_dir_entry* line = child(root, "121");
  KASSERT(line != nullptr);
  const char* names[] = {"smp_affinity", "affinity_hint", "smp_affinity_list", "node", "spurious"};
  for (const char* n : names) KEXPECT(child(line, n) != nullptr);
  char text[128];
  KEXPECT(read_file(child(line, "spurious"), text, sizeof(text)) > 0);
  KEXPECT_STREQ(text, "count 0\nunhandled 0\nlast_unhandled 0 ms\n");
  KEXPECT(read_file(child(line, "affinity_hint"), text, sizeof(text)) > 0);
  KEXPECT_STREQ(text, "0\n");

  int a, b, c;
  KASSERT_EQ(request_irq(LINE, no_handler, IRQF_SHARED, "dup", &a), 0);
  KASSERT_EQ(request_irq(LINE, no_handler, IRQF_SHARED, "dup", &b), 0);
  KASSERT_EQ(request_irq(LINE, no_handler, IRQF_SHARED, "other", &c), 0);
  int dup = 0;
  for (proc_dir_entry* de = line->subdir; de; de = de->next) dup += !strcmp(de->name, "dup");
  KEXPECT_EQ(dup, 1);
  KEXPECT(child(line, "other") != nullptr);
  free_irq(LINE, &c);
  KEXPECT(child(line, "other") == nullptr);
  free_irq(LINE, &b);
  free_irq(LINE, &a);
  KEXPECT(child(line, "dup") == nullptr);
}

KTEST(irq_proc, affinity_writes_follow_the_line_and_the_default_rules) {
  irq_test::fresh_line(LINE, &steerable_chip, handle_level_irq);
  proc_dir_entry* root = irq_dir();
  KASSERT(root != nullptr);
  register_irq_proc(LINE, irq_to_desc(LINE));
  proc_dir_entry* line = child(root, "121");
  KASSERT(line != nullptr);
  irq_desc* desc = irq_to_desc(LINE);
  char text[64];

  KEXPECT_EQ(write_file(child(line, "smp_affinity_list"), "0\n"), 2);
  KEXPECT(read_file(child(line, "smp_affinity"), text, sizeof(text)) > 0);
  KEXPECT_STREQ(text, "1\n");
  KEXPECT_EQ(write_file(child(line, "smp_affinity"), "0"), 1);  // back to the default
  KEXPECT_EQ(write_file(child(line, "smp_affinity"), "zz"), -EINVAL);
  desc->irq_data.state |= IRQ_STATE_PER_CPU;
  KEXPECT_EQ(write_file(child(line, "smp_affinity"), "3"), -EIO);
  desc->irq_data.state &= ~IRQ_STATE_PER_CPU;

  cpumask saved = irq_default_affinity;
  proc_dir_entry* def = child(root, "default_smp_affinity");
  KEXPECT_EQ(write_file(def, "0"), -EINVAL);
  KEXPECT_EQ(memcmp(&irq_default_affinity, &saved, sizeof(saved)), 0);
  KEXPECT_EQ(write_file(def, "1"), 1);
  KEXPECT(read_file(def, text, sizeof(text)) > 0);
  KEXPECT_STREQ(text, "1\n");
  irq_default_affinity = saved;
}

}  // namespace
}  // namespace zelvo
