// /proc/bus/input: "devices" (one block per registered device, pollable for
// changes of the device and handler lists) and "handlers" (one line each).
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/input.h>
#include <zelvo/kobject.h>
#include <zelvo/poll.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

#include "input_internal.h"

namespace zelvo {

namespace {

proc_dir_entry* proc_bus_input_dir;

// Marks a seq_file whose start took the global mutex, so that stop only
// releases what it holds.
void* const HOLDS_MUTEX = reinterpret_cast<void*>(1);

void* input_seq_start_list(seq_file* seq, s64* pos, list_head* list) {
  if (mutex_lock_interruptible(&input_mutex)) return ERR_PTR(-EINTR);  // a signal ends the read
  seq->priv = HOLDS_MUTEX;
  return seq_list_start(list, *pos);
}

void input_seq_stop(seq_file* seq, void*) {
  if (seq->priv == HOLDS_MUTEX) {
    seq->priv = nullptr;
    mutex_unlock(&input_mutex);
  }
}

void* input_devices_seq_start(seq_file* seq, s64* pos) { return input_seq_start_list(seq, pos, &input_dev_list); }
void* input_devices_seq_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &input_dev_list, pos); }

void input_seq_print_bitmap(seq_file* seq, const char* name, const u32* bitmap, u32 max) {
  char buf[256];
  input_print_bitmap(buf, sizeof buf, bitmap, max);
  seq_printf(seq, "B: %s=%s\n", name, buf);
}

int input_devices_seq_show(seq_file* seq, void* v) {
  input_dev* dev = container_of(static_cast<list_head*>(v), input_dev, node);
  char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
  seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
             dev->id.product, dev->id.version);
  seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
  seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
  seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
  seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
  seq_printf(seq, "H: Handlers=");
  input_handle* handle;
  list_for_each_entry(handle, &dev->h_list, d_node) seq_printf(seq, "%s ", handle->name);
  seq_putc(seq, '\n');
  input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
  input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
  input_cap_bitmap caps[INPUT_CAP_BITMAPS];
  input_cap_bitmaps(dev, caps);
  for (auto& c : caps)
    if (input_test(dev->evbit, c.type)) input_seq_print_bitmap(seq, c.name, c.bits, c.max);
  seq_putc(seq, '\n');
  kfree(path);
  return 0;
}

}  // namespace

const seq_operations input_devices_seq_ops = {
    .start = input_devices_seq_start,
    .stop = input_seq_stop,
    .next = input_devices_seq_next,
    .show = input_devices_seq_show,
};

namespace {

// Readable once after each change of the lists since the file last looked.
u32 input_proc_devices_poll(file* f, poll_table* wait) {
  poll_wait(f, &input_devices_poll_wait, wait);
  seq_file* seq = static_cast<seq_file*>(f->private_data);
  if (static_cast<u32>(seq->poll_event) != input_devices_state) {
    seq->poll_event = static_cast<int>(input_devices_state);
    return POLLIN | POLLRDNORM;
  }
  return 0;
}

int input_proc_devices_open(inode*, file* f) {
  int err = seq_open(f, &input_devices_seq_ops);
  if (!err) static_cast<seq_file*>(f->private_data)->poll_event = static_cast<int>(input_devices_state);
  return err;
}

const file_operations input_devices_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = input_proc_devices_poll,
    .open = input_proc_devices_open,
    .release = seq_release,
};

void* input_handlers_seq_start(seq_file* seq, s64* pos) {
  return input_seq_start_list(seq, pos, &input_handler_list);
}
void* input_handlers_seq_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &input_handler_list, pos); }

int input_handlers_seq_show(seq_file* seq, void* v) {
  input_handler* handler = container_of(static_cast<list_head*>(v), input_handler, node);
  u32 pos = 0;
  for (list_head* p = input_handler_list.next; p != &handler->node; p = p->next) pos++;
  seq_printf(seq, "N: Number=%u Name=%s", pos, handler->name);
  if (handler->filter) seq_puts(seq, " (filter)");
  if (handler->legacy_minors) seq_printf(seq, " Minor=%d", handler->minor);
  seq_putc(seq, '\n');
  return 0;
}

}  // namespace

const seq_operations input_handlers_seq_ops = {
    .start = input_handlers_seq_start,
    .stop = input_seq_stop,
    .next = input_handlers_seq_next,
    .show = input_handlers_seq_show,
};

namespace {

int input_proc_handlers_open(inode*, file* f) { return seq_open(f, &input_handlers_seq_ops); }

const file_operations input_handlers_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = input_proc_handlers_open,
    .release = seq_release,
};

}  // namespace

int input_proc_init() {
  proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
  if (!proc_bus_input_dir) return -ENOMEM;
  if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops)) goto fail1;
  if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops)) goto fail2;
  return 0;
fail2:
  remove_proc_entry("devices", proc_bus_input_dir);
fail1:
  remove_proc_entry("bus/input", nullptr);
  proc_bus_input_dir = nullptr;
  return -ENOMEM;
}

void input_proc_exit() {
  remove_proc_entry("devices", proc_bus_input_dir);
  remove_proc_entry("handlers", proc_bus_input_dir);
  remove_proc_entry("bus/input", nullptr);
  proc_bus_input_dir = nullptr;
}

}  // namespace zelvo
