// Path names: copying them in, permission checks, and the walk that turns
// a name into a path, or into a parent directory and a last component.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/sysctl.h>  // MAY_EXEC, MAY_WRITE, MAY_READ
#include <zelvo/types.h>

namespace zelvo {

// Lookup flags.
inline constexpr u32 WALK_FOLLOW = 0x1;
inline constexpr u32 WALK_DIRECTORY = 0x2;
inline constexpr u32 WALK_AUTOMOUNT = 0x4;
inline constexpr u32 WALK_PARENT = 0x10;
inline constexpr u32 WALK_REVAL = 0x20;
inline constexpr u32 WALK_RCU = 0x40;
inline constexpr u32 WALK_OPEN = 0x100;
inline constexpr u32 WALK_CREATE = 0x200;
inline constexpr u32 WALK_EXCL = 0x400;
inline constexpr u32 WALK_RENAME_TARGET = 0x800;
inline constexpr u32 WALK_JUMPED = 0x1000;
inline constexpr u32 WALK_ROOT = 0x2000;
inline constexpr u32 WALK_EMPTY = 0x4000;

// Types of the last component.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3, LAST_BIND = 4 };

inline constexpr int AT_FDCWD = -100;
inline constexpr u32 AT_SYMLINK_NOFOLLOW = 0x100;
inline constexpr u32 AT_REMOVEDIR = 0x200;
inline constexpr u32 AT_SYMLINK_FOLLOW = 0x400;
inline constexpr u32 AT_EMPTY_PATH = 0x1000;

// Access-mask bits of permission checks.
inline constexpr int MAY_APPEND = 0x8;
inline constexpr int MAY_ACCESS = 0x10;
inline constexpr int MAY_OPEN = 0x20;
inline constexpr int MAY_CHDIR = 0x40;
inline constexpr int MAY_NOT_BLOCK = 0x80;

inline constexpr u32 MAX_NESTED_LINKS = 8;
inline constexpr int MAX_TOTAL_LINKS = 40;

// A kernel copy of a user path name.
struct pathname_record {
  const char* name;
  u32 uptr;
  void* aname;
  u8 separate;
};

// Names shorter than this share one names_cache object with their record.
inline constexpr u32 EMBEDDED_NAME_MAX = PATH_MAX - sizeof(pathname_record);

struct nameidata {
  path path;
  hashed_name last;
  zelvo::path root;
  inode* inode;
  u32 flags;
  u32 seq;
  int last_type;
  u32 depth;
  char* saved_names[MAX_NESTED_LINKS + 1];
};

inline void nd_set_link(nameidata* nd, char* body) { nd->saved_names[nd->depth] = body; }
inline char* nd_get_link(const nameidata* nd) { return nd->saved_names[nd->depth]; }

extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;

pathname_record* getname(u32 filename);
pathname_record* getname_flags(u32 filename, u32 flags, int* empty);
pathname_record* getname_kernel(const char* name);
void final_putname(pathname_record* name);
inline void putname(pathname_record* name) { final_putname(name); }

int generic_permission(inode* inode, int mask);
int __inode_permission(inode* inode, int mask);
int inode_permission(inode* inode, int mask);
int get_write_access(inode* inode);
inline void put_write_access(inode* inode) { atomic_dec_return(&inode->i_writecount); }

int kern_path(const char* name, u32 flags, path* result);
int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, u32 flags, path* result);
int user_path_at_empty(int dfd, u32 name, u32 flags, path* result, int* empty);
int user_path_at(int dfd, u32 name, u32 flags, path* result);
pathname_record* user_path_parent(int dfd, u32 name, nameidata* nd, u32 flags);
int filename_lookup(int dfd, pathname_record* name, u32 flags, nameidata* nd);
dentry* kern_path_create(int dfd, const char* name, path* result, u32 flags);
dentry* user_path_create(int dfd, u32 name, path* result, u32 flags);
void done_path_create(path* p, dentry* d);
dentry* kern_path_locked(const char* name, path* result);
dentry* lookup_one_len(const char* name, dentry* base, int len);
dentry* lookup_hash(nameidata* nd);
dentry* lock_rename(dentry* p1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);

int follow_up(path* p);
int follow_down_one(path* p);
int vfs_follow_link(nameidata* nd, const char* link);
void nd_jump_link(nameidata* nd, path* p);
int vfs_readlink(dentry* d, u32 buffer, int buflen, const char* link);
int generic_readlink(dentry* d, u32 buffer, int buflen);

}  // namespace zelvo
