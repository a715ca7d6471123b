// Small control files of in-memory file systems: one-shot transaction
// files (write a request, read the answer) and numeric attribute files.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

spinlock simple_transaction_lock;

// The answer length, then the data area, in one page.
struct simple_transaction_argresp {
  u32 size;
  char data[SIMPLE_TRANSACTION_LIMIT];
};
static_assert(sizeof(simple_transaction_argresp) == PAGE_SIZE);

struct simple_attr {
  int (*get)(void*, u64*);
  int (*set)(void*, u64);
  char get_buf[24];
  char set_buf[24];
  void* data;
  const char* fmt;
  mutex lock;
};

}  // namespace

char* simple_transaction_get(file* f, u32 buf, size_t size) {
  if (size > SIMPLE_TRANSACTION_LIMIT - 1) return static_cast<char*>(ERR_PTR(-EFBIG));
  auto* ar = reinterpret_cast<simple_transaction_argresp*>(get_zeroed_page(GFP_KERNEL));
  if (!ar) return static_cast<char*>(ERR_PTR(-ENOMEM));
  spin_lock(&simple_transaction_lock);
  if (f->private_data) {
    spin_unlock(&simple_transaction_lock);
    free_page(reinterpret_cast<unsigned long>(ar));
    return static_cast<char*>(ERR_PTR(-EBUSY));
  }
  f->private_data = ar;
  spin_unlock(&simple_transaction_lock);
  if (copy_from_user(ar->data, buf, static_cast<u32>(size))) return static_cast<char*>(ERR_PTR(-EFAULT));
  return ar->data;
}

void simple_transaction_set(file* f, size_t n) {
  auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  // The answer text must be visible before its length.
  smp_mb();
  __atomic_store_n(&ar->size, static_cast<u32>(n), __ATOMIC_RELEASE);
}

ssize_t simple_transaction_read(file* f, u32 buf, size_t size, s64* pos) {
  auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
  if (!ar) return 0;
  return simple_read_from_buffer(buf, size, pos, ar->data, __atomic_load_n(&ar->size, __ATOMIC_ACQUIRE));
}

int simple_transaction_release(inode*, file* f) {
  if (f->private_data) free_page(reinterpret_cast<unsigned long>(f->private_data));
  return 0;
}

int simple_attr_open(inode* inode, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt) {
  auto* attr = static_cast<simple_attr*>(kmalloc(sizeof(simple_attr), GFP_KERNEL));
  if (!attr) return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->data = inode->i_private;
  attr->fmt = fmt;
  mutex_init(&attr->lock);
  f->private_data = attr;
  f->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

int simple_attr_release(inode*, file* f) {
  kfree(f->private_data);
  return 0;
}

ssize_t simple_attr_read(file* f, u32 buf, size_t len, s64* ppos) {
  auto* attr = static_cast<simple_attr*>(f->private_data);
  if (!attr->get) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->lock);
  if (ret) return ret;
  size_t size;
  if (*ppos) {
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) goto out;
    size = static_cast<size_t>(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, val));
  }
  {
    ssize_t r = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
    mutex_unlock(&attr->lock);
    return r;
  }
out:
  mutex_unlock(&attr->lock);
  return ret;
}

ssize_t simple_attr_write(file* f, u32 buf, size_t len, s64*) {
  auto* attr = static_cast<simple_attr*>(f->private_data);
  if (!attr->set) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->lock);
  if (ret) return ret;
  ssize_t result = -EFAULT;
  size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
  if (!copy_from_user(attr->set_buf, buf, static_cast<u32>(size))) {
    attr->set_buf[size] = 0;
    u64 val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
    ret = attr->set(attr->data, val);
    result = ret ? ret : static_cast<ssize_t>(len);
  }
  mutex_unlock(&attr->lock);
  return result;
}

}  // namespace zelvo
