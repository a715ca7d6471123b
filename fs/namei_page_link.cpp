// Symbolic links whose body lives in the first page of the link's page
// cache: written through the mapping's write_begin and write_end, read
// back through its readpage.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The body of the link, terminated inside its page; *ppage holds the page
// (or null on an error pointer).
char* page_getlink(dentry* d, page** ppage) {
  address_space* mapping = d->d_inode->i_mapping;
  page* pg = read_mapping_page(mapping, 0, nullptr);
  if (IS_ERR(pg)) {
    *ppage = nullptr;
    return static_cast<char*>(static_cast<void*>(pg));
  }
  *ppage = pg;
  char* kaddr = static_cast<char*>(page_address(pg));
  s64 size = d->d_inode->i_size;
  kaddr[size < PAGE_SIZE - 1 ? size : PAGE_SIZE - 1] = '\0';
  return kaddr;
}

}  // namespace

int __page_symlink(inode* inode, const char* symname, int len, int nofs) {
  address_space* mapping = inode->i_mapping;
  u32 flags = AOP_FLAG_UNINTERRUPTIBLE;
  if (nofs) flags |= AOP_FLAG_NOFS;
  // The body is stored without its terminating NUL.
  u32 body = static_cast<u32>(len - 1);
  int err;
  for (;;) {
    page* pg;
    void* fsdata = nullptr;
    err = pagecache_write_begin(nullptr, mapping, 0, body, flags, &pg, &fsdata);
    if (err) return err;
    memcpy(page_address(pg), symname, body);
    flush_dcache_page(pg);
    err = pagecache_write_end(nullptr, mapping, 0, body, body, pg, fsdata);
    if (err < 0) return err;
    if (static_cast<u32>(err) == body) break;
  }
  mark_inode_dirty(inode);
  return 0;
}

int page_symlink(inode* inode, const char* symname, int len) {
  return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}

void* page_follow_link_light(dentry* d, nameidata* nd) {
  page* pg = nullptr;
  nd_set_link(nd, page_getlink(d, &pg));
  return pg;
}

void page_put_link(dentry*, nameidata*, void* cookie) {
  if (cookie) put_page(static_cast<page*>(cookie));
}

int page_readlink(dentry* d, u32 buffer, int buflen) {
  page* pg = nullptr;
  char* body = page_getlink(d, &pg);
  int res = vfs_readlink(d, buffer, buflen, body);
  if (pg) put_page(pg);
  return res;
}

const inode_operations page_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = page_follow_link_light,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};

}  // namespace zelvo
