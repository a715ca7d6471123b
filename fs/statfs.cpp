// File-system statistics: a mounted file system's block and inode counts
// through its super block's statfs operation, copied out in the o32 user
// records of statfs (68 bytes) and statfs64 (96 bytes).
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The mount flags statfs reports, from the mount and its super block.
constexpr u32 ST_RDONLY = 0x1, ST_NOSUID = 0x2, ST_NODEV = 0x4, ST_NOEXEC = 0x8, ST_SYNCHRONOUS = 0x10,
              ST_VALID = 0x20, ST_MANDLOCK = 0x40, ST_NOATIME = 0x400, ST_NODIRATIME = 0x800,
              ST_RELATIME = 0x1000;

u32 flags_of(const vfsmount* mnt) {
  int m = mnt->mnt_flags;
  unsigned long sb = mnt->mnt_sb->s_flags;
  u32 f = ST_VALID;
  if (m & MNTF_READONLY) f |= ST_RDONLY;
  if (m & MNTF_NOSUID) f |= ST_NOSUID;
  if (m & MNTF_NODEV) f |= ST_NODEV;
  if (m & MNTF_NOEXEC) f |= ST_NOEXEC;
  if (sb & MS_SYNCHRONOUS) f |= ST_SYNCHRONOUS;
  if (sb & MS_MANDLOCK) f |= ST_MANDLOCK;
  if (m & MNTF_NOATIME) f |= ST_NOATIME;
  if (m & MNTF_NODIRATIME) f |= ST_NODIRATIME;
  if (m & MNTF_RELATIME) f |= ST_RELATIME;
  return f;
}

// The two user records, as the o32 layouts lay them out.
struct statfs_record {
  u32 f_type, f_bsize, f_frsize, f_blocks, f_bfree, f_files, f_ffree, f_bavail;
  s32 f_fsid[2];
  u32 f_namelen, f_flags;
  u32 f_spare[5];
};
static_assert(sizeof(statfs_record) == 68);

struct [[gnu::packed]] statfs64_record {
  u32 f_type, f_bsize, f_frsize, pad;
  u64 f_blocks, f_bfree, f_files, f_ffree, f_bavail;
  s32 f_fsid[2];
  u32 f_namelen, f_flags;
  u32 f_spare[5];
  u32 reserved;
};
static_assert(sizeof(statfs64_record) == 96);

constexpr u64 UNKNOWN = ~u64{0};

bool fits_word(u64 v) { return v <= 0xffffffffu; }
bool fits_word_or_unknown(u64 v) { return v == UNKNOWN || fits_word(v); }

int do_statfs_native(const kstatfs& st, u32 buf) {
  if (!fits_word(st.f_blocks) || !fits_word(st.f_bfree) || !fits_word(st.f_bavail)) return -EOVERFLOW;
  if (st.f_bsize < 0 || st.f_frsize < 0) return -EOVERFLOW;
  if (!fits_word_or_unknown(st.f_files) || !fits_word_or_unknown(st.f_ffree)) return -EOVERFLOW;
  statfs_record u;
  memset(&u, 0, sizeof(u));
  u.f_type = static_cast<u32>(st.f_type);
  u.f_bsize = static_cast<u32>(st.f_bsize);
  u.f_frsize = static_cast<u32>(st.f_frsize);
  u.f_blocks = static_cast<u32>(st.f_blocks);
  u.f_bfree = static_cast<u32>(st.f_bfree);
  u.f_files = static_cast<u32>(st.f_files);
  u.f_ffree = static_cast<u32>(st.f_ffree);
  u.f_bavail = static_cast<u32>(st.f_bavail);
  u.f_fsid[0] = st.f_fsid[0];
  u.f_fsid[1] = st.f_fsid[1];
  u.f_namelen = static_cast<u32>(st.f_namelen);
  u.f_flags = static_cast<u32>(st.f_flags);
  return copy_to_user(buf, &u, sizeof(u)) ? -EFAULT : 0;
}

int do_statfs64(const kstatfs& st, u32 buf) {
  statfs64_record u;
  memset(&u, 0, sizeof(u));
  u.f_type = static_cast<u32>(st.f_type);
  u.f_bsize = static_cast<u32>(st.f_bsize);
  u.f_frsize = static_cast<u32>(st.f_frsize);
  u.f_blocks = st.f_blocks;
  u.f_bfree = st.f_bfree;
  u.f_files = st.f_files;
  u.f_ffree = st.f_ffree;
  u.f_bavail = st.f_bavail;
  u.f_fsid[0] = st.f_fsid[0];
  u.f_fsid[1] = st.f_fsid[1];
  u.f_namelen = static_cast<u32>(st.f_namelen);
  u.f_flags = static_cast<u32>(st.f_flags);
  return copy_to_user(buf, &u, sizeof(u)) ? -EFAULT : 0;
}

}  // namespace

int statfs_by_dentry(dentry* d, kstatfs* buf) {
  if (!d->d_sb->s_op->statfs) return -ENOSYS;
  memset(buf, 0, sizeof(*buf));
  int err = d->d_sb->s_op->statfs(d, buf);
  if (err) return err;
  if (buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return 0;
}

int vfs_statfs(path* p, kstatfs* buf) {
  int err = statfs_by_dentry(p->dentry, buf);
  if (!err) buf->f_flags = static_cast<s32>(flags_of(p->mnt));
  return err;
}

int user_statfs(u32 name, kstatfs* st) {
  u32 lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
  for (;;) {
    path p;
    int err = user_path_at(AT_FDCWD, name, lookup_flags, &p);
    if (err) return err;
    err = vfs_statfs(&p, st);
    path_put(&p);
    if (err != -ESTALE || (lookup_flags & WALK_REVAL)) return err;
    lookup_flags |= WALK_REVAL;
  }
}

int fd_statfs(u32 fd, kstatfs* st) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int err = vfs_statfs(&f->f_path, st);
  fput_light(f, fput_needed);
  return err;
}

s32 sys_statfs(u32 name, u32 buf) {
  kstatfs st;
  int err = user_statfs(name, &st);
  return err ? err : do_statfs_native(st, buf);
}

s32 sys_fstatfs(u32 fd, u32 buf) {
  kstatfs st;
  int err = fd_statfs(fd, &st);
  return err ? err : do_statfs_native(st, buf);
}

s32 sys_statfs64(u32 name, u32 size, u32 buf) {
  if (size != sizeof(statfs64_record)) return -EINVAL;
  kstatfs st;
  int err = user_statfs(name, &st);
  return err ? err : do_statfs64(st, buf);
}

s32 sys_fstatfs64(u32 fd, u32 size, u32 buf) {
  if (size != sizeof(statfs64_record)) return -EINVAL;
  kstatfs st;
  int err = fd_statfs(fd, &st);
  return err ? err : do_statfs64(st, buf);
}

}  // namespace zelvo
