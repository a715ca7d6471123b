// /proc/ioports and /proc/iomem, and the options "reserve=" and "iomem=".
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "resource_internal.h"

namespace zelvo {

namespace {

// The whole walk holds the read lock, from start to stop.
void* r_start(seq_file* m, s64* pos) {
  auto* root = static_cast<resource*>(m->priv);
  read_lock(&resource_lock);
  resource* p = root;
  for (s64 l = 0; p && l < *pos; ++l) p = next_resource(p);
  // The root itself is never shown.
  return p ? next_resource(p) : nullptr;
}

void* r_next(seq_file*, void* v, s64* pos) {
  ++*pos;
  return next_resource(static_cast<resource*>(v));
}

void r_stop(seq_file*, void*) { read_unlock(&resource_lock); }

int r_show(seq_file* m, void* v) {
  auto* root = static_cast<resource*>(m->priv);
  auto* r = static_cast<resource*>(v);
  int width = root->end < 0x10000 ? 4 : 8;
  int depth = 0;
  for (resource* p = r->parent; p && p != root; p = p->parent)
    if (++depth >= 5) break;
  seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(r->start), width,
             static_cast<unsigned long long>(r->end), r->name ? r->name : "<BAD>");
  return 0;
}

const seq_operations resource_op = {.start = r_start, .stop = r_stop, .next = r_next, .show = r_show};

int open_tree(file* f, resource* root) {
  int res = seq_open(f, &resource_op);
  if (!res) static_cast<seq_file*>(f->private_data)->priv = root;
  return res;
}

int ioports_open(inode*, file* f) { return open_tree(f, &ioport_resource); }
int iomem_open(inode*, file* f) { return open_tree(f, &iomem_resource); }

const file_operations proc_ioports_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = ioports_open, .release = seq_release};
const file_operations proc_iomem_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = iomem_open, .release = seq_release};

}  // namespace

int ioresources_init() {
  proc_create("ioports", 0444, nullptr, &proc_ioports_operations);
  proc_create("iomem", 0444, nullptr, &proc_iomem_operations);
  return 0;
}
device_initcall(ioresources_init);

// ---- Boot options -----------------------------------------------------------------

namespace {

constexpr int MAXRESERVE = 4;
resource reserve[MAXRESERVE];
int reserved;

}  // namespace

// "reserve=start,count[,start,count...]": claims each range as "reserved",
// in the memory tree from 0x10000 up, else among the I/O ports.
int reserve_setup(char* str) {
  for (;;) {
    int io_start, io_num;
    if (get_option(&str, &io_start) != 2) break;
    if (get_option(&str, &io_num) == 0) break;
    if (reserved < MAXRESERVE) {
      resource* res = &reserve[reserved];
      resource* parent = io_start >= 0x10000 ? &iomem_resource : &ioport_resource;
      *res = {};
      res->name = "reserved";
      res->start = static_cast<resource_size_t>(io_start);
      res->end = res->start + static_cast<resource_size_t>(io_num) - 1;
      res->flags = IORESOURCE_BUSY;
      if (request_resource(parent, res) == 0) reserved++;
    }
  }
  return 1;
}
__setup("reserve=", reserve_setup);

int strict_iomem(char* str) {
  if (strstr(str, "relaxed")) strict_iomem_checks = 0;
  if (strstr(str, "strict")) strict_iomem_checks = 1;
  return 1;
}
__setup("iomem=", strict_iomem);

}  // namespace zelvo
