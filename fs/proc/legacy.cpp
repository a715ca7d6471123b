// The operations a node gets when its owner gives none: directories list
// and look up their children, links return their target, and regular
// files go through the owner's page-filling read and write hooks.
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/utility.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr s64 PROC_MAX_POS = 0x7FFFFFFF;
constexpr size_t PROC_BLOCK_SIZE = PAGE_SIZE - 1024;

// One pass of the owner's read hook: bytes handed to the caller, 0 at the
// end, or a negative error; *advance is how far the position moves.
ssize_t legacy_read_once(proc_dir_entry* dp, char* page, s64 pos, size_t count, int* eof, s64* advance,
                         const char** from) {
  char* start = nullptr;
  int n = dp->legacy_read(page, &start, pos, static_cast<int>(count), eof, dp->data);
  if (n <= 0) return n;
  size_t len = min<size_t>(static_cast<size_t>(n), PAGE_SIZE);
  if (!start) {
    // The data of the offset stands at that offset within the page.
    if (pos >= static_cast<s64>(len)) return 0;
    len = min<size_t>(len - static_cast<size_t>(pos), count);
    *from = page + pos;
    *advance = static_cast<s64>(len);
  } else if (start < page) {
    // The data stands at the page's start; the hook numbers its own blocks.
    if (len > count) {
      printk(KERN_WARNING "proc_file_read: count exceeded\n");
      len = count;
    }
    *from = page;
    *advance = reinterpret_cast<uintptr_t>(start);
  } else {
    size_t left = PAGE_SIZE - static_cast<size_t>(start - page);
    len = min(min(len, left), count);
    *from = start;
    *advance = static_cast<s64>(len);
  }
  return static_cast<ssize_t>(len);
}

ssize_t legacy_read(proc_dir_entry* dp, u32 buf, size_t nbytes, s64* ppos) {
  if (*ppos > PROC_MAX_POS) return 0;
  nbytes = min<size_t>(nbytes, static_cast<size_t>(PROC_MAX_POS - *ppos));
  char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  ssize_t retval = 0;
  int eof = 0;
  while (nbytes > 0 && !eof && dp->legacy_read) {
    size_t count = min(nbytes, PROC_BLOCK_SIZE);
    s64 advance = 0;
    const char* from = nullptr;
    ssize_t n = legacy_read_once(dp, page, *ppos, count, &eof, &advance, &from);
    if (n <= 0) {
      if (n < 0 && !retval) retval = n;
      break;
    }
    if (copy_to_user(buf, from, static_cast<u32>(n))) {
      if (!retval) retval = -EFAULT;
      break;
    }
    *ppos += advance;
    nbytes -= static_cast<size_t>(n);
    buf += static_cast<u32>(n);
    retval += n;
  }
  free_page(reinterpret_cast<unsigned long>(page));
  return retval;
}

ssize_t proc_file_read(file* f, u32 buf, size_t nbytes, s64* ppos) {
  proc_dir_entry* dp = PDE(file_inode(f));
  if (!use_pde(dp)) return -EIO;
  ssize_t rv = legacy_read(dp, buf, nbytes, ppos);
  unuse_pde(dp);
  return rv;
}

ssize_t proc_file_write(file* f, u32 buf, size_t count, s64*) {
  proc_dir_entry* dp = PDE(file_inode(f));
  if (!dp->legacy_write || !use_pde(dp)) return -EIO;
  ssize_t rv = dp->legacy_write(f, buf, count, dp->data);
  unuse_pde(dp);
  return rv;
}

s64 proc_file_lseek(file* f, s64 offset, int whence) {
  if (whence == 1)
    offset += f->f_pos;
  else if (whence != 0)
    return -EINVAL;
  if (offset < 0 || offset > PROC_MAX_POS) return -EINVAL;
  f->f_pos = offset;
  return offset;
}

// The link body is the node's data, the target text.
void* proc_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, static_cast<char*>(PDE(d->d_inode)->data));
  return nullptr;
}

}  // namespace

const file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

// Attribute changes and stat come with the attribute calls; until then the
// inode's own values stand.
const inode_operations proc_file_inode_operations = {};

const inode_operations proc_link_inode_operations = {.follow_link = proc_follow_link, .readlink = generic_readlink};

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_readdir,
};

const inode_operations proc_dir_inode_operations = {.lookup = proc_lookup};

}  // namespace zelvo
