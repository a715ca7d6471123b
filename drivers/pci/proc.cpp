// /proc/bus/pci: the "devices" list and, per bus, one file per function
// through which its configuration space is read, written and sought and
// its BARs mapped.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pci.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

proc_dir_entry* proc_bus_pci_dir;
bool proc_initialized;

// The mapping a file's mmap makes, chosen by its ioctls.
struct pci_filp_private {
  pci_mmap_state mmap_state;
  int write_combine;
};

constexpr u32 PCIIOC_BASE = 0x50434900;  // "PCI" and the command
constexpr u32 PCIIOC_CONTROLLER = PCIIOC_BASE | 0, PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 1,
              PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 2, PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 3;

pci_dev* dev_of(file* f) { return static_cast<pci_dev*>(PDE_DATA(file_inode(f))); }

s64 proc_bus_pci_lseek(file* f, s64 off, int whence) {
  inode* ino = file_inode(f);
  mutex_lock(&ino->i_mutex);
  s64 size = i_size_read(ino), pos;
  switch (whence) {
    case 0: pos = off; break;
    case 1: pos = f->f_pos + off; break;
    case 2: pos = size + off; break;
    default: pos = -1;
  }
  s64 result = (pos < 0 || pos > size) ? -EINVAL : (f->f_pos = pos);
  mutex_unlock(&ino->i_mutex);
  return result;
}

// The first count bytes of [pos, limit), cut; the transfer itself runs in
// naturally aligned pieces through the user accessors.
size_t cut(s64 pos, size_t count, s64 limit) {
  if (pos >= limit) return 0;
  if (static_cast<s64>(count) > limit - pos) count = static_cast<size_t>(limit - pos);
  return count;
}

ssize_t proc_bus_pci_read(file* f, u32 buf, size_t nbytes, s64* ppos) {
  pci_dev* dev = dev_of(f);
  s64 limit = dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
  if (file_ns_capable(f, &init_user_ns, CAP_SYS_ADMIN)) limit = dev->cfg_size;
  s64 pos = *ppos;
  nbytes = cut(pos, nbytes, limit);
  if (!nbytes) return 0;
  if (!access_ok(buf, static_cast<u32>(nbytes))) return -EINVAL;
  auto* data = static_cast<u8*>(kmalloc(nbytes, GFP_KERNEL));
  if (!data) return -ENOMEM;
  int at = static_cast<int>(pos);
  size_t left = nbytes;
  u8* out = data;
  auto piece = [&](int size) {
    if (size == 1) pci_user_read_config_byte(dev, at, out);
    else if (size == 2) {
      u16 v;
      pci_user_read_config_word(dev, at, &v);
      out[0] = static_cast<u8>(v), out[1] = static_cast<u8>(v >> 8);
    } else {
      u32 v;
      pci_user_read_config_dword(dev, at, &v);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(v >> (8 * i));
    }
    at += size, out += size, left -= size;
  };
  if ((at & 1) && left) piece(1);
  if ((at & 3) && left > 2) piece(2);
  while (left >= 4) piece(4);
  if (left >= 2) piece(2);
  if (left) piece(1);
  u32 missed = copy_to_user(buf, data, static_cast<u32>(nbytes));
  kfree(data);
  if (missed) return -EFAULT;
  *ppos = pos + static_cast<s64>(nbytes);
  return static_cast<ssize_t>(nbytes);
}

ssize_t proc_bus_pci_write(file* f, u32 buf, size_t nbytes, s64* ppos) {
  pci_dev* dev = dev_of(f);
  inode* ino = file_inode(f);
  s64 pos = *ppos;
  nbytes = cut(pos, nbytes, i_size_read(ino));
  if (!nbytes) return 0;
  if (!access_ok(buf, static_cast<u32>(nbytes))) return -EINVAL;
  auto* data = static_cast<u8*>(kmalloc(nbytes, GFP_KERNEL));
  if (!data) return -ENOMEM;
  if (copy_from_user(data, buf, static_cast<u32>(nbytes))) {
    kfree(data);
    return -EFAULT;
  }
  int at = static_cast<int>(pos);
  size_t left = nbytes;
  const u8* in = data;
  auto piece = [&](int size) {
    if (size == 1) pci_user_write_config_byte(dev, at, in[0]);
    else if (size == 2) pci_user_write_config_word(dev, at, static_cast<u16>(in[0] | in[1] << 8));
    else pci_user_write_config_dword(dev, at, in[0] | in[1] << 8 | in[2] << 16 | static_cast<u32>(in[3]) << 24);
    at += size, in += size, left -= size;
  };
  if ((at & 1) && left) piece(1);
  if ((at & 3) && left > 2) piece(2);
  while (left >= 4) piece(4);
  if (left >= 2) piece(2);
  if (left) piece(1);
  kfree(data);
  *ppos = pos + static_cast<s64>(nbytes);
  i_size_write(ino, dev->cfg_size);
  return static_cast<ssize_t>(nbytes);
}

s32 proc_bus_pci_ioctl(file* f, u32 cmd, u32 arg) {
  auto* fpriv = static_cast<pci_filp_private*>(f->private_data);
  switch (cmd) {
    case PCIIOC_CONTROLLER: return pci_domain_nr(dev_of(f)->bus);
    case PCIIOC_MMAP_IS_IO: fpriv->mmap_state = pci_mmap_io; return 0;
    case PCIIOC_MMAP_IS_MEM: fpriv->mmap_state = pci_mmap_mem; return 0;
    case PCIIOC_WRITE_COMBINE: fpriv->write_combine = arg != 0; return 0;
    default: return -EINVAL;
  }
}

// Whether the mapping's pages (physical page numbers here) lie inside one
// of the function's BARs.
bool mmap_fits(pci_dev* dev, const vm_area_struct* vma) {
  u32 start = vma->vm_pgoff, pages = vma_pages(vma);
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    u32 len = pci_resource_len(dev, i);
    if (!len) continue;
    u32 first = pci_resource_start(dev, i) >> PAGE_SHIFT;
    u32 count = ((len - 1) >> PAGE_SHIFT) + 1;
    if (start >= first && start - first < count && start - first + pages <= count) return true;
  }
  return false;
}

int proc_bus_pci_mmap(file* f, vm_area_struct* vma) {
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  pci_dev* dev = dev_of(f);
  if (!mmap_fits(dev, vma)) return -ENODEV;
  auto* fpriv = static_cast<pci_filp_private*>(f->private_data);
  int ret = pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
  return ret < 0 ? ret : 0;
}

int proc_bus_pci_open(inode*, file* f) {
  auto* fpriv = static_cast<pci_filp_private*>(kmalloc(sizeof(pci_filp_private), GFP_KERNEL));
  if (!fpriv) return -ENOMEM;
  fpriv->mmap_state = pci_mmap_io;
  fpriv->write_combine = 0;
  f->private_data = fpriv;
  return 0;
}

int proc_bus_pci_release(inode*, file* f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

const file_operations proc_bus_pci_operations = {
    .llseek = proc_bus_pci_lseek,
    .read = proc_bus_pci_read,
    .write = proc_bus_pci_write,
    .unlocked_ioctl = proc_bus_pci_ioctl,
    .compat_ioctl = proc_bus_pci_ioctl,
    .mmap = proc_bus_pci_mmap,
    .open = proc_bus_pci_open,
    .release = proc_bus_pci_release,
};

// ---- devices ----------------------------------------------------------------------

void* pci_seq_start(seq_file*, s64* pos) {
  pci_dev* dev = nullptr;
  s64 n = *pos;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
    if (!n--) break;
  return dev;
}

void* pci_seq_next(seq_file*, void* v, s64* pos) {
  ++*pos;
  return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev*>(v));
}

void pci_seq_stop(seq_file*, void* v) {
  if (v) pci_dev_put(static_cast<pci_dev*>(v));
}

int show_device(seq_file* m, void* v) {
  auto* dev = static_cast<pci_dev*>(v);
  seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
  for (int i = 0; i <= PCI_ROM_RESOURCE; ++i) {
    const resource* r = &dev->resource[i];
    seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r->start | (r->flags & 0xf)));
  }
  for (int i = 0; i <= PCI_ROM_RESOURCE; ++i) {
    const resource* r = &dev->resource[i];
    seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r->start < r->end ? r->end - r->start + 1 : 0));
  }
  seq_putc(m, '\t');
  if (pci_driver* drv = pci_dev_driver(dev)) seq_puts(m, drv->name);
  seq_putc(m, '\n');
  return 0;
}

const seq_operations proc_bus_pci_devices_op = {pci_seq_start, pci_seq_stop, pci_seq_next, show_device};

int proc_bus_pci_dev_open(inode*, file* f) { return seq_open(f, &proc_bus_pci_devices_op); }

const file_operations proc_bus_pci_dev_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_bus_pci_dev_open,
    .release = seq_release,
};

}  // namespace

// The driver shown for a function: its PCI driver, else "compat" when
// somebody claimed one of its resources, else none.
namespace {

// "%02x" of the bus number, with the domain in front when the controller
// asks for it.
void bus_dir_name(const pci_bus* bus, char* name, size_t size) {
  auto* hose = static_cast<const pci_controller*>(bus->host_data);
  if (hose && hose->need_domain_info) snprintf(name, size, "%04x:%02x", pci_domain_nr(bus), bus->number);
  else snprintf(name, size, "%02x", bus->number);
}

}  // namespace

int pci_proc_attach_device(pci_dev* dev) {
  if (!proc_initialized) return -EACCES;
  pci_bus* bus = dev->bus;
  char name[16];
  if (!bus->proc_dir) {
    bus_dir_name(bus, name, sizeof name);
    bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
    if (!bus->proc_dir) return -ENOMEM;
  }
  snprintf(name, sizeof name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
  proc_dir_entry* e = proc_create_data(name, 0644, static_cast<proc_dir_entry*>(bus->proc_dir),
                                       &proc_bus_pci_operations, dev);
  if (!e) return -ENOMEM;
  e->size = dev->cfg_size;
  dev->proc_entry = e;
  return 0;
}

int pci_proc_detach_device(pci_dev* dev) {
  if (dev->proc_entry) {
    char name[16];
    snprintf(name, sizeof name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    remove_proc_entry(name, static_cast<proc_dir_entry*>(dev->bus->proc_dir));
    dev->proc_entry = nullptr;
  }
  return 0;
}

int pci_proc_detach_bus(pci_bus* bus) {
  if (bus->proc_dir) {
    char name[16];
    bus_dir_name(bus, name, sizeof name);
    remove_proc_subtree(name, proc_bus_pci_dir);
    bus->proc_dir = nullptr;
  }
  return 0;
}

int pci_proc_init() {
  if (proc_initialized) return 0;
  proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
  if (!proc_bus_pci_dir) return -ENOMEM;
  proc_create("devices", 0444, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
  proc_initialized = true;
  pci_dev* dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) pci_proc_attach_device(dev);
  return 0;
}
device_initcall(pci_proc_init);

}  // namespace zelvo
