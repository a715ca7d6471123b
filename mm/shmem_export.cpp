// File handles of tmpfs files. A handle holds the inode's generation and
// number; tmpfs inodes are put into the inode hash only when first
// exported, under the key number + generation, so that a handle finds its
// inode again for as long as the inode lives.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/fs.h>
#include <zelvo/spinlock.h>

#include "shmem_internal.h"

namespace zelvo {

namespace {

spinlock export_hash_lock;

u32 handle_key(u32 ino, u32 generation) { return ino + generation; }

// A handle is generation, inode number, and the number's high word.
int shmem_match(inode* ino, void* data) {
  const u32* fh = static_cast<const u32*>(data);
  return !fh[2] && ino->i_ino == fh[1] && ino->i_generation == fh[0];
}

int shmem_encode_fh(inode* ino, u32* fh, int* len, inode*) {
  if (*len < 3) {
    *len = 3;
    return FILEID_INVALID;
  }
  if (inode_unhashed(ino)) {
    spin_lock(&export_hash_lock);
    if (inode_unhashed(ino)) __insert_inode_hash(ino, handle_key(ino->i_ino, ino->i_generation));
    spin_unlock(&export_hash_lock);
  }
  fh[0] = ino->i_generation;
  fh[1] = ino->i_ino;
  fh[2] = 0;
  *len = 3;
  return 1;
}

dentry* shmem_fh_to_dentry(super_block* sb, fid* id, int fh_len, int) {
  if (fh_len < 3) return nullptr;
  inode* ino = ilookup5(sb, handle_key(id->raw[1], id->raw[0]), shmem_match, id->raw);
  if (!ino) return nullptr;
  dentry* d = d_find_alias(ino);
  iput(ino);
  return d;
}

// Directories are not exported with their parents.
dentry* shmem_get_parent(dentry*) { return static_cast<dentry*>(ERR_PTR(-ESTALE)); }

}  // namespace

const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = shmem_get_parent,
    .commit_metadata = nullptr,
};

}  // namespace zelvo
