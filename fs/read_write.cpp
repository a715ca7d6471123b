// Seeking: the llseek operations that file systems without their own use.
#include <zelvo/errno.h>
#include <zelvo/fs.h>

namespace zelvo {

namespace {

constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;

s64 seek_to(file* f, s64 offset, s64 maxsize) {
  if (offset < 0 || offset > maxsize) return -EINVAL;
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

}  // namespace

s64 generic_file_llseek(file* f, s64 offset, int whence) {
  inode* i = file_inode(f);
  s64 maxsize = i->i_sb ? i->i_sb->s_maxbytes : MAX_NON_LFS;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      if (!offset) return f->f_pos;
      offset += f->f_pos;
      break;
    case SEEK_END:
      offset += i->i_size;
      break;
    default:
      return -EINVAL;
  }
  return seek_to(f, offset, maxsize);
}

s64 default_llseek(file* f, s64 offset, int whence) {
  inode* i = file_inode(f);
  mutex_lock(&i->i_mutex);
  s64 ret = -EINVAL;
  switch (whence) {
    case SEEK_END:
      offset += i->i_size;
      [[fallthrough]];
    case SEEK_SET:
      ret = offset;
      break;
    case SEEK_CUR:
      ret = offset + f->f_pos;
      break;
    default:
      break;
  }
  if (ret >= 0 && whence >= SEEK_SET && whence <= SEEK_END) {
    if (ret != f->f_pos) {
      f->f_pos = ret;
      f->f_version = 0;
    }
  } else {
    ret = -EINVAL;
  }
  mutex_unlock(&i->i_mutex);
  return ret;
}

}  // namespace zelvo
