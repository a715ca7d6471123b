// For kernel tests: extended attributes on the programs' ramfs, kept in
// memory per inode (user, trusted and security names), and files made
// directly in it.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>

#include "ktest_exec.h"

namespace zelvo::ktest::xattrs {

struct xattr_store {
  inode* owner;
  simple_xattrs list;
};
inline xattr_store stores[8];

inline simple_xattrs* store_of(inode* ino) {
  for (xattr_store& s : stores) {
    if (s.owner == ino) return &s.list;
  }
  for (xattr_store& s : stores) {
    if (!s.owner) {
      s.owner = ino;
      simple_xattrs_init(&s.list);
      return &s.list;
    }
  }
  return nullptr;
}

inline void stores_free() {
  for (xattr_store& s : stores) {
    if (s.owner) simple_xattrs_free(&s.list);
    s.owner = nullptr;
  }
}

inline const char* const prefixes[] = {XATTR_USER_PREFIX, XATTR_TRUSTED_PREFIX, XATTR_SECURITY_PREFIX};

// The handlers get the name without its prefix; the list keeps it whole.
inline void full_name(char (&out)[300], const char* name, int which) {
  strlcpy(out, prefixes[which], sizeof out);
  strlcat(out, name, sizeof out);
}

inline int fixture_get(dentry* d, const char* name, void* buffer, size_t size, int which) {
  char full[300];
  full_name(full, name, which);
  return simple_xattr_get(store_of(d->d_inode), full, buffer, size);
}

inline int fixture_set(dentry* d, const char* name, const void* value, size_t size, int set_flags, int which) {
  char full[300];
  full_name(full, name, which);
  if (!value) return simple_xattr_remove(store_of(d->d_inode), full);
  return simple_xattr_set(store_of(d->d_inode), full, value, size, set_flags);
}

inline const xattr_handler user_handler = {XATTR_USER_PREFIX, 0, nullptr, fixture_get, fixture_set};
inline const xattr_handler trusted_handler = {XATTR_TRUSTED_PREFIX, 1, nullptr, fixture_get, fixture_set};
inline const xattr_handler security_handler = {XATTR_SECURITY_PREFIX, 2, nullptr, fixture_get, fixture_set};
inline const xattr_handler* fixture_handlers[] = {&user_handler, &trusted_handler, &security_handler, nullptr};

inline ssize_t fixture_list(dentry* d, char* buffer, size_t size) {
  return simple_xattr_list(store_of(d->d_inode), buffer, size);
}

// The ramfs operations with the attribute slots filled.
inline void give_xattrs(inode* ino, inode_operations* ops) {
  *ops = *ino->i_op;
  ops->setxattr = generic_setxattr;
  ops->getxattr = generic_getxattr;
  ops->listxattr = fixture_list;
  ops->removexattr = generic_removexattr;
  ino->i_op = ops;
}

inline dentry* create_file(exec_files& files, const char* name, u16 mode) {
  inode* dir = files.m.dir();
  dentry* d = d_alloc_name(files.m.root(), name);
  dir->i_op->create(dir, d, static_cast<u16>(S_IFREG | mode), false);
  d_rehash(d);
  d->d_inode->i_mode = static_cast<u16>(S_IFREG | mode);  // past the umask
  return d;
}

}  // namespace zelvo::ktest::xattrs
