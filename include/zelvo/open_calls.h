// Opening by path and the open, close and access-check calls.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/namei.h>

namespace zelvo {

// Translates open flags and mode into a request; returns the walk flags.
int build_open_request(u32 flags, u16 mode, open_request* op);
int do_dentry_open(file* f, int (*open)(inode*, file*));
file* do_filp_open(int dfd, pathname_record* pathname, const open_request* op, int lookup_flags);
file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_request* op, int lookup_flags);
file* file_open_root(dentry* d, vfsmount* mnt, const char* filename, u32 flags);

s32 sys_open(u32 filename, u32 flags, u32 mode);
s32 sys_openat(s32 dfd, u32 filename, u32 flags, u32 mode);
s32 sys_creat(u32 pathname, u32 mode);
s32 sys_close(u32 fd);
s32 sys_faccessat(s32 dfd, u32 filename, u32 mode);
s32 sys_access(u32 filename, u32 mode);
s32 sys_chdir(u32 filename);
s32 sys_fchdir(u32 fd);
s32 sys_chroot(u32 filename);
s32 sys_umask(u32 mask);
s32 sys_truncate(u32 path, s32 length);
s32 sys_ftruncate(u32 fd, u32 length);
s32 sys_truncate64(u32 path, u32 unused, u32 low, u32 high);
s32 sys_ftruncate64(u32 fd, u32 unused, u32 low, u32 high);
// fallocate modes: keep the size; free the range (only with keep-size).
inline constexpr u32 FALLOC_FL_KEEP_SIZE = 0x1, FALLOC_FL_PUNCH_HOLE = 0x2;
int do_fallocate(file* f, int mode, s64 offset, s64 len);
s32 sys_fallocate(u32 fd, u32 mode, u32 off_low, u32 off_high, u32 len_low, u32 len_high);
s32 sys_fchmodat(s32 dfd, u32 filename, u32 mode);
s32 sys_chmod(u32 filename, u32 mode);
s32 sys_fchmod(u32 fd, u32 mode);
s32 sys_fchownat(s32 dfd, u32 filename, u32 user, u32 group, u32 flag);
s32 sys_chown(u32 filename, u32 user, u32 group);
s32 sys_lchown(u32 filename, u32 user, u32 group);
s32 sys_fchown(u32 fd, u32 user, u32 group);

// Creating, linking, removing and renaming.
s32 sys_mknodat(s32 dfd, u32 filename, u32 mode, u32 dev);
s32 sys_mknod(u32 filename, u32 mode, u32 dev);
s32 sys_mkdirat(s32 dfd, u32 pathname, u32 mode);
s32 sys_mkdir(u32 pathname, u32 mode);
s32 sys_rmdir(u32 pathname);
s32 sys_unlinkat(s32 dfd, u32 pathname, u32 flag);
s32 sys_unlink(u32 pathname);
s32 sys_linkat(s32 olddfd, u32 oldname, s32 newdfd, u32 newname, u32 flags);
s32 sys_link(u32 oldname, u32 newname);
s32 sys_renameat(s32 olddfd, u32 oldname, s32 newdfd, u32 newname);
s32 sys_rename(u32 oldname, u32 newname);
s32 sys_symlinkat(u32 oldname, s32 newdfd, u32 newname);
s32 sys_symlink(u32 oldname, u32 newname);

// Hangs up the caller's controlling terminal; needs CAP_SYS_TTY_CONFIG.
s32 sys_vhangup();

// The opened word of an open by path, shared with a file system's
// atomic_open: the open created the file, and the file is open.
inline constexpr int FILE_CREATED = 0x1;
inline constexpr int FILE_OPENED = 0x2;

// For a file system's atomic_open. finish_open opens f on d now (through
// open, or the inode's own open operation when null) and marks it opened:
// 0 or an error. finish_no_open hands d back (null: the dentry atomic_open
// was given) for the caller to open itself, and returns 1; a non-null d
// carries a reference that passes to the caller.
int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened);
int finish_no_open(file* f, dentry* d);

// 0, or -EINVAL when the file was opened with O_DIRECT and its mapping
// can do neither direct I/O nor execute-in-place.
int open_check_o_direct(file* f);

}  // namespace zelvo
