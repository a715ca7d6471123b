// Reading directories: the readdir operation under the directory's mutex,
// and the fill callbacks that pack entries into the user formats.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/readdir.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 OLD_HEADER = 10;   // inode number, position, name length
constexpr u32 DENT_HEADER = 10;  // inode number, next position, record length
constexpr u32 DENT64_HEADER = 19;  // inode number, next position, record length, type

constexpr u32 round_up(u32 n, u32 a) { return (n + a - 1) & ~(a - 1); }

struct readdir_callback {
  u32 dirent;
  int result;
};

struct getdents_callback {
  u32 current_dir;
  u32 previous;  // 0: no record stored yet
  u32 count;
  int error;
};

// Stores header bytes followed by the name and its NUL at to, in one
// copy from a record built on the stack (names may live anywhere in
// kernel memory).
bool store_record(u32 to, const u8* header, u32 header_len, const char* name, int namlen) {
  u8 rec[DENT64_HEADER + NAME_MAX + 1];
  if (namlen < 0 || static_cast<u32>(namlen) > NAME_MAX) return false;
  memcpy(rec, header, header_len);
  memcpy(rec + header_len, name, static_cast<size_t>(namlen));
  rec[header_len + static_cast<u32>(namlen)] = 0;
  return copy_to_user(to, rec, header_len + static_cast<u32>(namlen) + 1) == 0;
}

void put_le(u8* p, u64 v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

int fillonedir(void* cookie, const char* name, int namlen, s64 offset, u64 ino, u32) {
  auto* buf = static_cast<readdir_callback*>(cookie);
  if (buf->result) return -EINVAL;
  if (ino > 0xFFFFFFFFu) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result = 1;
  u8 header[OLD_HEADER];
  put_le(header, ino, 4);
  put_le(header + 4, static_cast<u64>(offset), 4);
  put_le(header + 8, static_cast<u64>(namlen), 2);
  if (!access_ok(buf->dirent, OLD_HEADER + static_cast<u32>(namlen) + 1) ||
      !store_record(buf->dirent, header, OLD_HEADER, name, namlen)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

int filldir(void* cookie, const char* name, int namlen, s64 offset, u64 ino, u32 d_type) {
  auto* buf = static_cast<getdents_callback*>(cookie);
  u32 reclen = round_up(DENT_HEADER + static_cast<u32>(namlen) + 2, 4);
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  if (ino > 0xFFFFFFFFu) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  u8 header[DENT_HEADER];
  put_le(header, ino, 4);
  put_le(header + 4, 0, 4);
  put_le(header + 8, reclen, 2);
  bool ok = !buf->previous || !put_user(static_cast<u32>(offset), buf->previous + 4);
  // The next position is filled in by the next entry or at the end.
  ok = ok && copy_to_user(buf->current_dir, header, 4) == 0 &&
       store_record(buf->current_dir + 8, header + 8, 2, name, namlen) &&
       !put_user(static_cast<u8>(d_type), buf->current_dir + reclen - 1);
  if (!ok) {
    buf->error = -EFAULT;
    return -EFAULT;
  }
  buf->previous = buf->current_dir;
  buf->current_dir += reclen;
  buf->count -= reclen;
  return 0;
}

int filldir64(void* cookie, const char* name, int namlen, s64 offset, u64 ino, u32 d_type) {
  auto* buf = static_cast<getdents_callback*>(cookie);
  u32 reclen = round_up(DENT64_HEADER + static_cast<u32>(namlen) + 1, 8);
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  u8 header[DENT64_HEADER];
  put_le(header, ino, 8);
  put_le(header + 8, 0, 8);
  put_le(header + 16, reclen, 2);
  header[18] = static_cast<u8>(d_type);
  u8 pos[8];
  put_le(pos, static_cast<u64>(offset), 8);
  bool ok = !buf->previous || copy_to_user(buf->previous + 8, pos, 8) == 0;
  ok = ok && store_record(buf->current_dir, header, DENT64_HEADER, name, namlen);
  if (!ok) {
    buf->error = -EFAULT;
    return -EFAULT;
  }
  buf->previous = buf->current_dir;
  buf->current_dir += reclen;
  buf->count -= reclen;
  return 0;
}

s32 getdents_common(u32 fd, u32 dirent, u32 count, filldir_t filler, u32 pos_offset, u32 pos_size) {
  if (!access_ok(dirent, count)) return -EFAULT;
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  getdents_callback buf = {dirent, 0, count, 0};
  int error = vfs_readdir(f, filler, &buf);
  if (error >= 0) error = buf.error;
  if (buf.previous) {
    u8 pos[8];
    put_le(pos, static_cast<u64>(f->f_pos), 8);
    error = copy_to_user(buf.previous + pos_offset, pos, pos_size) ? -EFAULT : static_cast<int>(count - buf.count);
  }
  fput_light(f, fput_needed);
  return error;
}

}  // namespace

int vfs_readdir(file* f, filldir_t filler, void* buf) {
  if (!f->f_op || !f->f_op->readdir) return -ENOTDIR;
  inode* inode = file_inode(f);
  int res = mutex_lock_killable(&inode->i_mutex);
  if (res) return res;
  res = -ENOENT;
  if (!IS_DEADDIR(inode)) {
    res = f->f_op->readdir(f, buf, filler);
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
  }
  mutex_unlock(&inode->i_mutex);
  return res;
}

s32 sys_old_readdir(u32 fd, u32 dirent, u32) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  readdir_callback buf = {dirent, 0};
  int error = vfs_readdir(f, fillonedir, &buf);
  if (buf.result) error = buf.result;
  fput_light(f, fput_needed);
  return error;
}

s32 sys_getdents(u32 fd, u32 dirent, u32 count) { return getdents_common(fd, dirent, count, filldir, 4, 4); }

s32 sys_getdents64(u32 fd, u32 dirent, u32 count) { return getdents_common(fd, dirent, count, filldir64, 8, 8); }

}  // namespace zelvo
