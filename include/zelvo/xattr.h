// Extended attributes: named values on inodes in the name spaces "user.",
// "trusted.", "security." and "system.", the calls that reach them, the
// dispatch of a file system's handlers by prefix, and an in-memory list
// for file systems that keep attributes only in memory.
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct dentry;
struct inode;

inline constexpr u32 XATTR_CREATE = 1;   // fail with EEXIST if it exists
inline constexpr u32 XATTR_REPLACE = 2;  // fail with ENODATA if it does not
inline constexpr u32 XATTR_NAME_MAX = 255;
inline constexpr u32 XATTR_SIZE_MAX = 65536;
inline constexpr u32 XATTR_LIST_MAX = 65536;

inline constexpr const char XATTR_USER_PREFIX[] = "user.";
inline constexpr const char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr const char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr const char XATTR_SYSTEM_PREFIX[] = "system.";

struct xattr_handler {
  const char* prefix;  // with its final dot; empty matches every name
  int flags;           // handed back to the hooks
  size_t (*list)(dentry* d, char* list, size_t list_size, const char* name, size_t name_len, int flags);
  int (*get)(dentry* d, const char* name, void* buffer, size_t size, int flags);
  int (*set)(dentry* d, const char* name, const void* value, size_t size, int set_flags, int flags);
};

// ---- Kernel entry points ------------------------------------------------------------

int xattr_permission(inode* inode, const char* name, int mask);
int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size);
ssize_t vfs_listxattr(dentry* d, char* list, size_t size);
int vfs_removexattr(dentry* d, const char* name);
ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t size, gfp_t flags);
int vfs_xattr_cmp(dentry* d, const char* name, const char* value, size_t size, gfp_t flags);
int xattr_getsecurity(inode* inode, const char* name, void* value, size_t size);

// ---- Handler dispatch (for inode_operations) ----------------------------------------

ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size);
ssize_t generic_listxattr(dentry* d, char* buffer, size_t size);
int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int generic_removexattr(dentry* d, const char* name);

// ---- In-memory attribute list ----------------------------------------------------------

struct simple_xattrs {
  list_head head;
  spinlock lock;
};

struct simple_xattr {
  list_head list;
  char* name;
  size_t size;
  char value[];
};

inline void simple_xattrs_init(simple_xattrs* xattrs) {
  INIT_LIST_HEAD(&xattrs->head);
  spin_lock_init(&xattrs->lock);
}
// Frees every entry; for the owner's eviction.
void simple_xattrs_free(simple_xattrs* xattrs);
simple_xattr* simple_xattr_alloc(const void* value, size_t size);
int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size);
int simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags);
int simple_xattr_remove(simple_xattrs* xattrs, const char* name);
ssize_t simple_xattr_list(simple_xattrs* xattrs, char* buffer, size_t size);
void simple_xattr_list_add(simple_xattrs* xattrs, simple_xattr* entry);

// ---- System calls ------------------------------------------------------------------------

s32 sys_setxattr(u32 path, u32 name, u32 value, u32 size, u32 flags);
s32 sys_lsetxattr(u32 path, u32 name, u32 value, u32 size, u32 flags);
s32 sys_fsetxattr(u32 fd, u32 name, u32 value, u32 size, u32 flags);
s32 sys_getxattr(u32 path, u32 name, u32 value, u32 size);
s32 sys_lgetxattr(u32 path, u32 name, u32 value, u32 size);
s32 sys_fgetxattr(u32 fd, u32 name, u32 value, u32 size);
s32 sys_listxattr(u32 path, u32 list, u32 size);
s32 sys_llistxattr(u32 path, u32 list, u32 size);
s32 sys_flistxattr(u32 fd, u32 list, u32 size);
s32 sys_removexattr(u32 path, u32 name);
s32 sys_lremovexattr(u32 path, u32 name);
s32 sys_fremovexattr(u32 fd, u32 name);

}  // namespace zelvo
