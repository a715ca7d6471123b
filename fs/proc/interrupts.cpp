// /proc/interrupts: one position per interrupt number and one for the
// summary, each printed by the interrupt core.
#include <zelvo/init.h>
#include <zelvo/irq.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

void* int_seq_start(seq_file*, s64* pos) { return *pos <= nr_irqs ? pos : nullptr; }

void* int_seq_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return *pos <= nr_irqs ? pos : nullptr;
}

void int_seq_stop(seq_file*, void*) {}

const seq_operations int_seq_ops = {
    .start = int_seq_start, .stop = int_seq_stop, .next = int_seq_next, .show = show_interrupts};

int interrupts_open(inode*, file* f) { return seq_open(f, &int_seq_ops); }

const file_operations proc_interrupts_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = interrupts_open, .release = seq_release};

}  // namespace

int proc_interrupts_init() {
  proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
  return 0;
}
device_initcall(proc_interrupts_init);

}  // namespace zelvo
