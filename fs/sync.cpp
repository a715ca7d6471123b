// Syncing files. So far what the write path needs: a synchronous write
// syncs its range through the file's fsync operation. The sync calls and
// the flushing of whole super blocks come with inode writeback.
#include <zelvo/errno.h>
#include <zelvo/fs.h>

namespace zelvo {

int vfs_fsync_range(file* f, s64 start, s64 end, int datasync) {
  if (!f->f_op || !f->f_op->fsync) return -EINVAL;
  return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, 0x7FFFFFFFFFFFFFFFLL, datasync); }

int generic_write_sync(file* f, s64 pos, s64 count) {
  if (!(f->f_flags & O_DSYNC) && !IS_SYNC(f->f_mapping->host)) return 0;
  return vfs_fsync_range(f, pos, pos + count - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
}

}  // namespace zelvo
