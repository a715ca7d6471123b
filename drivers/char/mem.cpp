// The memory devices on character major 1: physical and kernel memory, the
// I/O ports, the null, zero and full sinks and sources, and the nodes whose
// operations live elsewhere (random, urandom, kmsg). One table indexed by
// minor gives each its name, node mode and operations; the major's open
// installs them. Start-up of the character devices runs from here and then
// brings up the terminal core.
#include <asm/io.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <asm/vodedav.h>
#include <zelvo/address_space.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/tty.h>
#include <zelvo/utility.h>
#include <zelvo/vmalloc.h>

#include "mem.h"
#include "mem_window.h"

namespace zelvo {

namespace {

constexpr u32 MEM_MAJOR = 1;
constexpr u32 PORT_SPACE = 0x10000;

// Bytes from p up to the next page boundary, at most count.
u32 page_chunk(u32 p, size_t count) {
  u32 left = PAGE_SIZE - (p & (PAGE_SIZE - 1));
  return count < left ? static_cast<u32>(count) : left;
}

// Copies a chunk of a write into memory; the bytes not copied. Unlike
// copy_from_user, a fault leaves the rest of the destination as it was: it
// is memory the write was never going to reach.
u32 copy_from_memory_user(void* to, u32 from, u32 n) {
  if (!access_ok(from, n)) return n;
  return __copy_from_user_inatomic(to, from, n);
}

// ---- /dev/mem ---------------------------------------------------------------

ssize_t read_mem(file*, u32 buf, size_t count, s64* ppos) {
  u32 p = static_cast<u32>(*ppos);
  if (!mem_window::below_end_of_memory(p, count)) return -EFAULT;
  ssize_t done = 0;
  while (count > 0) {
    u32 sz = page_chunk(p, count);
    void* ptr = mem_window::phys_to_ptr(p);
    if (!ptr || copy_to_user(buf, ptr, sz)) return -EFAULT;
    buf += sz;
    p += sz;
    count -= sz;
    done += sz;
  }
  *ppos += done;
  return done;
}

ssize_t write_mem(file*, u32 buf, size_t count, s64* ppos) {
  u32 p = static_cast<u32>(*ppos);
  if (!mem_window::below_end_of_memory(p, count)) return -EFAULT;
  ssize_t done = 0;
  while (count > 0) {
    u32 sz = page_chunk(p, count);
    void* ptr = mem_window::phys_to_ptr(p);
    if (!ptr) return done ? done : -EFAULT;
    u32 left = copy_from_memory_user(ptr, buf, sz);
    done += sz - left;
    if (left) {
      if (!done) return -EFAULT;
      break;
    }
    buf += sz;
    p += sz;
    count -= sz;
  }
  *ppos += done;
  return done;
}

// ---- /dev/kmem --------------------------------------------------------------

u32 high_memory_kaddr() { return to_kaddr(high_memory); }

ssize_t read_kmem(file*, u32 buf, size_t count, s64* ppos) {
  u32 p = static_cast<u32>(*ppos);
  u32 high = high_memory_kaddr();
  ssize_t done = 0;
  if (p < high) {
    size_t low = min<size_t>(count, high - p);
    while (low > 0) {
      u32 sz = page_chunk(p, low);
      void* ptr = mem_window::kmem_direct_ptr(p);
      if (!ptr || copy_to_user(buf, ptr, sz)) return -EFAULT;
      buf += sz;
      p += sz;
      low -= sz;
      count -= sz;
      done += sz;
    }
  }
  ssize_t err = 0;
  if (count > 0) {
    auto* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    while (count > 0) {
      u32 sz = page_chunk(p, count);
      void* addr = from_kaddr(p);
      if (!is_vmalloc_or_module_addr(addr)) {
        err = -ENXIO;
        break;
      }
      sz = static_cast<u32>(vread(kbuf, addr, sz));
      if (!sz) break;
      if (copy_to_user(buf, kbuf, sz)) {
        err = -EFAULT;
        break;
      }
      buf += sz;
      p += sz;
      count -= sz;
      done += sz;
    }
    free_page(reinterpret_cast<unsigned long>(kbuf));
  }
  *ppos = p;
  return done ? done : err;
}

// The directly mapped part of a kmem write: the bytes written, or -EFAULT
// when the first chunk fails.
ssize_t do_write_kmem(u32 p, u32 buf, size_t count) {
  ssize_t done = 0;
  while (count > 0) {
    u32 sz = page_chunk(p, count);
    void* ptr = mem_window::kmem_direct_ptr(p);
    if (!ptr) return done ? done : -EFAULT;
    u32 left = copy_from_memory_user(ptr, buf, sz);
    done += sz - left;
    if (left) return done ? done : -EFAULT;
    buf += sz;
    p += sz;
    count -= sz;
  }
  return done;
}

ssize_t write_kmem(file*, u32 buf, size_t count, s64* ppos) {
  u32 p = static_cast<u32>(*ppos);
  u32 high = high_memory_kaddr();
  ssize_t done = 0;
  if (p < high) {
    size_t low = min<size_t>(count, high - p);
    ssize_t written = do_write_kmem(p, buf, low);
    if (written != static_cast<ssize_t>(low)) {
      if (written > 0) *ppos = p + static_cast<u32>(written);
      return written;
    }
    p += static_cast<u32>(written);
    buf += static_cast<u32>(written);
    count -= static_cast<size_t>(written);
    done += written;
  }
  ssize_t err = 0;
  if (count > 0) {
    auto* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!kbuf) return done ? done : -ENOMEM;
    while (count > 0) {
      u32 sz = page_chunk(p, count);
      void* addr = from_kaddr(p);
      if (!is_vmalloc_or_module_addr(addr)) {
        err = -ENXIO;
        break;
      }
      if (copy_from_user(kbuf, buf, sz)) {
        err = -EFAULT;
        break;
      }
      vwrite(kbuf, addr, sz);
      buf += sz;
      p += sz;
      count -= sz;
      done += sz;
    }
    free_page(reinterpret_cast<unsigned long>(kbuf));
  }
  *ppos = p;
  return done ? done : err;
}

// ---- /dev/port --------------------------------------------------------------

// Without a port space on the board (its base is all ones) there are no
// ports to reach; the base would otherwise wrap into user space.
bool have_ports() { return mips_io_port_base != 0xffffffffu; }

ssize_t read_port(file*, u32 buf, size_t count, s64* ppos) {
  if (!access_ok(buf, static_cast<u32>(count))) return -EFAULT;
  if (!have_ports()) return -ENXIO;
  u32 i = static_cast<u32>(*ppos);
  u32 tmp = buf;
  while (count-- > 0 && i < PORT_SPACE) {
    if (__put_user(static_cast<u8>(ioread8(ioport_map(i, 1))), tmp) < 0) return -EFAULT;
    ++i;
    ++tmp;
  }
  *ppos = i;
  return tmp - buf;
}

ssize_t write_port(file*, u32 buf, size_t count, s64* ppos) {
  if (!access_ok(buf, static_cast<u32>(count))) return -EFAULT;
  if (!have_ports()) return -ENXIO;
  u32 i = static_cast<u32>(*ppos);
  u32 tmp = buf;
  while (count-- > 0 && i < PORT_SPACE) {
    u8 c;
    if (__get_user(c, tmp)) {
      if (tmp > buf) break;
      return -EFAULT;
    }
    iowrite8(c, ioport_map(i, 1));
    ++i;
    ++tmp;
  }
  *ppos = i;
  return tmp - buf;
}

// ---- mmap of mem and kmem -------------------------------------------------------

// The areas of /dev/mem and /dev/kmem mappings: raw frames, no operations.
const vm_operations_struct mmap_mem_ops = {};

// prot with its cache attribute made uncached.
u32 uncached_prot(u32 prot) {
  u32 cache_mask = 7u << current_pte_layout().cache_shift;
  return (prot & ~cache_mask) | _cache_uncached();
}

// Maps the whole area from the physical frame of its page offset. Register
// space and O_SYNC opens are mapped uncached (the board's rule); no range
// check is made, so a program may map the SoC's registers.
int mmap_mem(file* f, vm_area_struct* vma) {
  u32 size = vma->vm_end - vma->vm_start;
  u32 phys = vma->vm_pgoff << PAGE_SHIFT;
  if (__uncached_access(f->f_flags, phys)) vma->vm_page_prot = uncached_prot(vma->vm_page_prot);
  vma->vm_ops = &mmap_mem_ops;
  if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot)) return -EAGAIN;
  return 0;
}

// The page offset is a kernel virtual page of a direct window; its frame
// must be memory with a page record. User addresses below the windows and
// mapped kernel space (vmalloc) have none here.
int mmap_kmem(file* f, vm_area_struct* vma) {
  u32 vaddr = vma->vm_pgoff << PAGE_SHIFT;
  if ((vma->vm_pgoff >> (32 - PAGE_SHIFT)) || vaddr < mem_window::KSEG0_BASE) return -EIO;
  u32 pfn = mem_window::kaddr_to_phys(vaddr) >> PAGE_SHIFT;
  if (!pfn_valid(pfn)) return -EIO;
  vma->vm_pgoff = pfn;
  return mmap_mem(f, vma);
}

// ---- null, zero, full ---------------------------------------------------------

ssize_t read_null(file*, u32, size_t, s64*) { return 0; }
ssize_t write_null(file*, u32, size_t count, s64*) { return static_cast<ssize_t>(count); }
ssize_t write_full(file*, u32, size_t, s64*) { return -ENOSPC; }

ssize_t read_zero(file*, u32 buf, size_t count, s64*) {
  if (!count) return 0;
  if (!access_ok(buf, static_cast<u32>(count))) return -EFAULT;
  ssize_t done = 0;
  while (count) {
    u32 chunk = count < PAGE_SIZE ? static_cast<u32>(count) : PAGE_SIZE;
    u32 unwritten = __bzero(buf, 0, chunk);
    done += chunk - unwritten;
    if (unwritten) break;
    buf += chunk;
    count -= chunk;
    if (!count) break;
    if (signal_pending(get_current())) return done ? done : -ERESTARTSYS;
    _cond_resched();
  }
  return done ? done : -EFAULT;
}

int mmap_zero(file*, vm_area_struct* vma) {
  if (vma->vm_flags & VM_SHARED) return shmem_zero_setup(vma);
  return 0;
}

s64 null_lseek(file* f, s64, int) { return f->f_pos = 0; }

// Positions of mem, kmem and port are addresses: anything below the range
// that reads as an error number is allowed.
s64 memory_lseek(file* f, s64 offset, int orig) {
  inode* ino = file_inode(f);
  mutex_lock(&ino->i_mutex);
  s64 ret;
  switch (orig) {
    case SEEK_CUR:
      offset = static_cast<s64>(static_cast<u64>(offset) + static_cast<u64>(f->f_pos));
      [[fallthrough]];
    case SEEK_SET:
      if (static_cast<u64>(offset) >= static_cast<u64>(-4096)) {
        ret = -EOVERFLOW;
        break;
      }
      f->f_pos = offset;
      ret = f->f_pos;
      break;
    default:
      ret = -EINVAL;
  }
  mutex_unlock(&ino->i_mutex);
  return ret;
}

int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

const file_operations mem_fops = {
    .llseek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem, .open = open_port};
const file_operations kmem_fops = {
    .llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_kmem, .open = open_port};
const file_operations null_fops = {.llseek = null_lseek, .read = read_null, .write = write_null};
const file_operations port_fops = {
    .llseek = memory_lseek, .read = read_port, .write = write_port, .open = open_port};
const file_operations zero_fops = {
    .llseek = null_lseek, .read = read_zero, .write = write_null, .mmap = mmap_zero};
const file_operations full_fops = {.llseek = null_lseek, .read = read_zero, .write = write_full};

backing_dev_info zero_bdi = {
    .name = "char/mem",
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

struct memdev {
  const char* name;
  u16 mode;
  const file_operations* fops;
  backing_dev_info* dev_info;
};

const memdev devlist[] = {
    {},
    {"mem", 0, &mem_fops, &directly_mappable_cdev_bdi},
    {"kmem", 0, &kmem_fops, &directly_mappable_cdev_bdi},
    {"null", 0666, &null_fops, nullptr},
    {"port", 0, &port_fops, nullptr},
    {"zero", 0666, &zero_fops, &zero_bdi},
    {},
    {"full", 0666, &full_fops, nullptr},
    {"random", 0666, &random_fops, nullptr},
    {"urandom", 0666, &urandom_fops, nullptr},
    {},
    {"kmsg", 0644, &kmsg_fops, nullptr},
};
constexpr u32 NR_MEMDEVS = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(inode* inode, file* filp) {
  u32 minor = MINOR(inode->i_rdev);
  if (minor >= NR_MEMDEVS) return -ENXIO;
  const memdev* dev = &devlist[minor];
  if (!dev->fops) return -ENXIO;
  filp->f_op = dev->fops;
  if (dev->dev_info && filp->f_mapping) filp->f_mapping->bdi = dev->dev_info;
  if (dev->dev_info == &directly_mappable_cdev_bdi) filp->f_mode |= FM_UNSIGNED_OFFSET;
  if (dev->fops->open) return dev->fops->open(inode, filp);
  return 0;
}

const file_operations memory_fops = {.llseek = noop_llseek, .open = memory_open};

char* mem_devnode(device* dev, u16* mode) {
  u32 minor = MINOR(dev->devt);
  if (mode && minor < NR_MEMDEVS && devlist[minor].mode) *mode = devlist[minor].mode;
  return nullptr;
}

device_class mem_class = {.name = "mem"};
bool memory_devices_up;

}  // namespace

int memory_devices_init() {
  if (memory_devices_up) return 0;
  int err = bdi_init(&zero_bdi);
  if (err) return err;
  if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
    printk("unable to get major %d for memory devs\n", static_cast<int>(MEM_MAJOR));
  err = class_register(&mem_class);
  if (err) return err;
  mem_class.devnode = mem_devnode;
  for (u32 minor = 1; minor < NR_MEMDEVS; ++minor) {
    if (!devlist[minor].name) continue;
    device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
  }
  memory_devices_up = true;
  return 0;
}

namespace {

int chr_dev_init() {
  int err = memory_devices_init();
  if (err) return err;
  tty_init();
  return 0;
}
fs_initcall(chr_dev_init);

}  // namespace

}  // namespace zelvo
