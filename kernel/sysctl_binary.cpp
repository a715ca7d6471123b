// The old sysctl system call, kept as a translator: the integer name is
// mapped to a /proc/sys path, the row there is opened, and a converter
// moves the value between the caller's binary buffers and the row's text.
// Each distinct name is reported once as deprecated.
#include <asm/uaccess.h>
#include <zelvo/bitmap.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/nsproxy.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "sysctl_binary.h"

namespace zelvo {

// A row of /proc/sys opened by the call: the header is referenced while
// open, and each read or write enters it as the file operations do.
struct sysctl_file {
  ctl_table_header* head;
  ctl_table* row;
};

namespace {

// The argument record in user memory.
struct sysctl_args {
  u32 name;     // the integers of the path
  s32 nlen;     // how many
  u32 oldval;   // buffer for the old value, or 0
  u32 oldlenp;  // its length in, the bytes returned out
  u32 newval;   // the new value, or 0
  u32 newlen;
  u32 unused[4];
};
static_assert(sizeof(sysctl_args) == 40);
static_assert(__builtin_offsetof(sysctl_args, newlen) == 20);

constexpr u32 CTL_MAXNAME = 10;
constexpr size_t PATH_MAX = 4096;
constexpr size_t BUFSZ = 256;
constexpr char PROC_PREFIX[] = "sys/";
constexpr int CTL_KERN = 1, KERN_VERSION = 4;

// Names already reported, by hash.
u32 warned_names[256 / 32];

// ---- Reading and writing the open row at position 0 ---------------------

ssize_t file_io(sysctl_file* file, u32 buffer, size_t count, int write) {
  s64 pos = 0;
  return proc_sys_call_handler(file->head, file->row, buffer, count, &pos, write);
}

// The same on a kernel buffer: the address limit is lifted for the call.
ssize_t kernel_file_io(sysctl_file* file, void* buf, size_t count, int write) {
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  ssize_t result = file_io(file, __user_copy_kaddr(buf), count, write);
  set_fs(old_fs);
  return result;
}

// The row's text, NUL-terminated, in buf (at most size - 1 bytes).
ssize_t read_text(sysctl_file* file, char* buf, size_t size) {
  ssize_t result = kernel_file_io(file, buf, size - 1, 0);
  if (result >= 0) buf[result] = 0;
  return result;
}

// ---- Translation --------------------------------------------------------

// FNV-1a over the whole integers, modulo 256.
u32 name_hash(const int* name, int nlen) {
  u32 hash = 0x811c9dc5u;
  for (int i = 0; i < nlen; ++i) {
    hash ^= static_cast<u32>(name[i]);
    hash *= 0x01000193u;
  }
  return hash % 256;
}

void deprecated_sysctl_warning(const int* name, int nlen) {
  u32 bit = name_hash(name, nlen);
  if (test_bit(bit, warned_names)) return;
  __set_bit(bit, warned_names);
  if (nlen == 2 && name[0] == CTL_KERN && name[1] == KERN_VERSION) return;
  if (!printk_ratelimit()) return;
  char numbers[CTL_MAXNAME * 12 + 1];
  size_t len = 0;
  numbers[0] = 0;
  for (int i = 0; i < nlen; ++i) len += static_cast<size_t>(snprintf(numbers + len, sizeof(numbers) - len, "%d.", name[i]));
  printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with %s\n", get_current()->comm,
         numbers);
}

// The row of table for one integer: a row of that number, or a device row
// when a network device has that index (its name then goes into devname).
const bin_table* find_row(const bin_table* table, int ctl_name, char* devname) {
  for (; table->convert; ++table) {
    if (table->procname) {
      if (table->ctl_name == ctl_name) return table;
      continue;
    }
    nsproxy* ns = get_current()->nsproxy;
    net_device* dev = dev_get_by_index(ns ? ns->net_ns : nullptr, ctl_name);
    if (!dev) continue;
    memcpy(devname, dev->name, IFNAMSIZ);
    devname[IFNAMSIZ] = 0;
    dev_put(dev);
    return table;
  }
  return nullptr;
}

// Builds "sys/" and the path of the integer name into path; the leaf row,
// or -ENOTDIR when the name runs out before a leaf or names no row.
const bin_table* sysctl_getname(const int* name, int nlen, char* path) {
  size_t len = sizeof(PROC_PREFIX) - 1;
  memcpy(path, PROC_PREFIX, len + 1);
  const bin_table* table = bin_root_table;
  for (int i = 0; i < nlen; ++i) {
    char devname[IFNAMSIZ + 1];
    const bin_table* row = find_row(table, name[i], devname);
    if (!row) break;
    const char* component = row->procname ? row->procname : devname;
    len += static_cast<size_t>(snprintf(path + len, PATH_MAX - len, "%s%s", component, row->child ? "/" : ""));
    if (!row->child) return row;
    table = row->child;
  }
  return static_cast<const bin_table*>(ERR_PTR(-ENOTDIR));
}

// Opens the /proc/sys file at path (after "sys/") with the access asked.
int sysctl_open(const char* path, int access, sysctl_file* file) {
  ctl_table_header* head = sysctl_lookup_path(path + sizeof(PROC_PREFIX) - 1, &file->row);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  int err = sysctl_perm(head->root, file->row, access);
  if (!err) sysctl_head_get(head);
  sysctl_head_finish(head);
  file->head = head;
  return err;
}

ssize_t binary_sysctl(const int* name, int nlen, u32 oldval, size_t oldlen, u32 newval, size_t newlen) {
  auto* path = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!path) return -ENOMEM;
  ssize_t result;
  const bin_table* table = sysctl_getname(name, nlen, path);
  int access = 0;
  if (oldval && oldlen) access |= MAY_READ;
  if (newval && newlen) access |= MAY_WRITE;
  if (IS_ERR(table)) {
    result = PTR_ERR(table);
  } else if (!access) {
    result = 0;
  } else {
    sysctl_file file;
    result = sysctl_open(path, access, &file);
    if (!result) {
      result = table->convert(&file, oldval, oldlen, newval, newlen);
      sysctl_head_put(file.head);
    }
  }
  kfree(path);
  return result;
}

int parse_dn_node_address(const char* text, u16* address) {
  const char* dot = strchr(text, '.');
  if (!dot || !isdigit(static_cast<unsigned char>(text[0])) || !isdigit(static_cast<unsigned char>(dot[1])))
    return -EIO;
  char* end;
  unsigned long long area = simple_strtoull(text, &end, 10);
  if (end != dot || area > 63) return -EIO;
  unsigned long long node = simple_strtoull(dot + 1, &end, 10);
  if (node > 1023) return -EIO;
  *address = static_cast<u16>(area << 10 | node);
  return 0;
}

}  // namespace

// ---- Converters -----------------------------------------------------------

ssize_t bin_dir(sysctl_file*, u32, size_t, u32, size_t) { return -ENOTDIR; }

// Up to oldlen / 4 decimal numbers of the text as 32-bit words; newlen / 4
// words written as "%lu\t" each.
ssize_t bin_intvec(sysctl_file* file, u32 oldval, size_t oldlen, u32 newval, size_t newlen) {
  auto* buffer = static_cast<char*>(kmalloc(BUFSZ, GFP_KERNEL));
  if (!buffer) return -ENOMEM;
  ssize_t copied = 0;
  ssize_t result = 0;
  if (oldval && oldlen) {
    result = read_text(file, buffer, BUFSZ);
    char* str = buffer;
    for (size_t i = 0; result >= 0 && i < oldlen / 4; ++i) {
      u32 value = static_cast<u32>(simple_strtoull(str, &str, 10));
      while (isspace(static_cast<unsigned char>(*str))) ++str;
      if (put_user(value, oldval + static_cast<u32>(i * 4))) result = -EFAULT;
      if (result < 0) break;
      copied += 4;
      if (!isdigit(static_cast<unsigned char>(*str))) break;
    }
  }
  if (result >= 0 && newval && newlen) {
    size_t len = 0;
    for (size_t i = 0; result >= 0 && i < newlen / 4; ++i) {
      u32 value;
      if (get_user(value, newval + static_cast<u32>(i * 4)))
        result = -EFAULT;
      else
        len += static_cast<size_t>(scnprintf(buffer + len, BUFSZ - len, "%u\t", value));
    }
    if (result >= 0) result = kernel_file_io(file, buffer, len, 1);
  }
  kfree(buffer);
  return result < 0 ? result : copied;
}

// Unsigned longs are 32 bits wide on this kernel: the same as integers.
ssize_t bin_ulongvec(sysctl_file* file, u32 oldval, size_t oldlen, u32 newval, size_t newlen) {
  return bin_intvec(file, oldval, oldlen, newval, newlen);
}

// The text as it is, without its trailing newline.
ssize_t bin_string(sysctl_file* file, u32 oldval, size_t oldlen, u32 newval, size_t newlen) {
  ssize_t copied = 0;
  if (oldval && oldlen) {
    ssize_t result = file_io(file, oldval, oldlen, 0);
    if (result < 0) return result;
    copied = result;
    if (copied) {
      u32 last = oldval + static_cast<u32>(copied - 1);
      u8 ch;
      if (get_user(ch, last)) return -EFAULT;
      if (ch == '\n') {
        if (put_user(u8{0}, last)) return -EFAULT;
        --copied;
      }
    }
  }
  if (newval && newlen) {
    ssize_t result = file_io(file, newval, newlen, 1);
    if (result < 0) return result;
  }
  return copied;
}

// A 16-bit address: area (6 bits) and node (10 bits), as "area.node".
ssize_t bin_dn_node_address(sysctl_file* file, u32 oldval, size_t oldlen, u32 newval, size_t newlen) {
  ssize_t copied = 0;
  if (oldval && oldlen) {
    // The address is two bytes: a smaller buffer cannot hold it.
    if (oldlen < 2) return -EINVAL;
    char buf[15];
    ssize_t result = read_text(file, buf, sizeof(buf));
    if (result < 0) return result;
    u16 address;
    if (int err = parse_dn_node_address(buf, &address)) return err;
    if (put_user(address, oldval)) return -EFAULT;
    copied = 2;
  }
  if (newval && newlen) {
    if (newlen != 2) return -EINVAL;
    u16 address;
    if (get_user(address, newval)) return -EFAULT;
    char buf[15];
    int len = snprintf(buf, sizeof(buf), "%hu.%hu", static_cast<unsigned short>(address >> 10),
                       static_cast<unsigned short>(address & 0x3ff));
    ssize_t result = kernel_file_io(file, buf, static_cast<size_t>(len), 1);
    if (result < 0) return result;
  }
  return copied;
}

// Sixteen bytes from pairs of hexadecimal digits, a "-" after a pair
// skipped; reading only.
ssize_t bin_uuid(sysctl_file* file, u32 oldval, size_t oldlen, u32, size_t) {
  if (!oldval || !oldlen) return 0;
  char buf[40];
  ssize_t result = read_text(file, buf, sizeof(buf));
  if (result < 0) return result;
  u8 uuid[16];
  const char* str = buf;
  for (u8& byte : uuid) {
    if (!isxdigit(static_cast<unsigned char>(str[0])) || !isxdigit(static_cast<unsigned char>(str[1]))) return -EIO;
    byte = static_cast<u8>(hex_to_bin(str[0]) << 4 | hex_to_bin(str[1]));
    str += 2;
    if (*str == '-') ++str;
  }
  size_t len = oldlen < sizeof(uuid) ? oldlen : sizeof(uuid);
  if (copy_to_user(oldval, uuid, static_cast<u32>(len))) return -EFAULT;
  return static_cast<ssize_t>(len);
}

// ---- The call -------------------------------------------------------------

s32 sys_sysctl(u32 args) {
  sysctl_args tmp;
  if (copy_from_user(&tmp, args, sizeof(tmp))) return -EFAULT;
  if (tmp.oldval && !tmp.oldlenp) return -EFAULT;
  u32 oldlen = 0;
  if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp)) return -EFAULT;
  if (static_cast<u32>(tmp.nlen) > CTL_MAXNAME) return -ENOTDIR;
  int name[CTL_MAXNAME];
  u32 name_bytes = static_cast<u32>(tmp.nlen) * 4;
  if (copy_from_user(name, tmp.name, name_bytes)) return -EFAULT;
  deprecated_sysctl_warning(name, tmp.nlen);
  ssize_t result = binary_sysctl(name, tmp.nlen, tmp.oldval, oldlen, tmp.newval, tmp.newlen);
  if (result >= 0) {
    oldlen = static_cast<u32>(result);
    result = 0;
  }
  if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp)) return -EFAULT;
  return static_cast<s32>(result);
}

}  // namespace zelvo
