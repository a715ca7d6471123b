// Export operations of a file system: file handles that name an inode
// without a path, and the way back from a handle to a dentry.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

// The type of a handle that did not fit its buffer.
inline constexpr int FILEID_INVALID = 255;

struct export_operations {
  // Writes the handle of inode into fh (*max_len words); the handle's type,
  // with *max_len set to the words used (or needed, with FILEID_INVALID).
  int (*encode_fh)(inode* ino, u32* fh, int* max_len, inode* parent);
  dentry* (*fh_to_dentry)(super_block* sb, fid* id, int fh_len, int fh_type);
  dentry* (*fh_to_parent)(super_block* sb, fid* id, int fh_len, int fh_type);
  int (*get_name)(dentry* parent, char* name, dentry* child);
  dentry* (*get_parent)(dentry* child);
  int (*commit_metadata)(inode* ino);
};

}  // namespace zelvo
