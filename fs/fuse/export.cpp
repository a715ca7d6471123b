// File handles of FUSE nodes (for NFS): a handle carries the node id and
// the generation. A node no longer in memory is looked up again as "." of
// its node id, which only a daemon that declared export support answers.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

inline constexpr int FUSE_FILEID = 0x81;
inline constexpr int FUSE_FILEID_PARENT = 0x82;
inline constexpr int FUSE_FH_WORDS = 3;

struct fuse_inode_handle {
  u64 nodeid;
  u32 generation;
};

void put_handle(u32* fh, inode* i) {
  u64 nodeid = get_fuse_inode(i)->nodeid;
  fh[0] = static_cast<u32>(nodeid >> 32);
  fh[1] = static_cast<u32>(nodeid);
  fh[2] = i->i_generation;
}

fuse_inode_handle get_handle(const u32* fh) { return {static_cast<u64>(fh[0]) << 32 | fh[1], fh[2]}; }

int fuse_encode_fh(inode* i, u32* fh, int* max_len, inode* parent) {
  int len = parent ? 2 * FUSE_FH_WORDS : FUSE_FH_WORDS;
  if (*max_len < len) {
    *max_len = len;
    return FILEID_INVALID;
  }
  put_handle(fh, i);
  if (parent) put_handle(fh + FUSE_FH_WORDS, parent);
  *max_len = len;
  return parent ? FUSE_FILEID_PARENT : FUSE_FILEID;
}

// The inode wrapped in a dentry, whose name must be checked again before
// it is trusted (unless it is the root).
dentry* wrap(inode* i) {
  dentry* d = d_obtain_alias(i);
  if (!IS_ERR(d) && get_node_id(i) != FUSE_ROOT_ID) fuse_invalidate_entry_cache(d);
  return d;
}

dentry* error_dentry(int err) { return static_cast<dentry*>(ERR_PTR(err)); }

dentry* fuse_get_dentry(super_block* sb, const fuse_inode_handle* handle) {
  fuse_conn* fc = get_fuse_conn_super(sb);
  if (!handle->nodeid) return error_dentry(-ESTALE);
  inode* i = fuse_ilookup(sb, handle->nodeid);
  if (!i) {
    if (!fc->export_support) return error_dentry(-ESTALE);
    fuse_entry_out outarg;
    hashed_name dot = make_name(".", 1);
    int err = fuse_lookup_name(sb, handle->nodeid, &dot, &outarg, &i);
    if (err && err != -ENOENT) return error_dentry(err);
    if (err || !i) return error_dentry(-ESTALE);
    if (get_node_id(i) != handle->nodeid) {
      iput(i);
      return error_dentry(-EIO);
    }
  }
  if (i->i_generation != handle->generation) {
    iput(i);
    return error_dentry(-ESTALE);
  }
  return wrap(i);
}

dentry* fuse_fh_to_dentry(super_block* sb, fid* id, int fh_len, int fh_type) {
  if ((fh_type != FUSE_FILEID && fh_type != FUSE_FILEID_PARENT) || fh_len < FUSE_FH_WORDS) return nullptr;
  fuse_inode_handle handle = get_handle(id->raw);
  return fuse_get_dentry(sb, &handle);
}

dentry* fuse_fh_to_parent(super_block* sb, fid* id, int fh_len, int fh_type) {
  if (fh_type != FUSE_FILEID_PARENT || fh_len < 2 * FUSE_FH_WORDS) return nullptr;
  fuse_inode_handle handle = get_handle(id->raw + FUSE_FH_WORDS);
  return fuse_get_dentry(sb, &handle);
}

dentry* fuse_get_parent(dentry* child) {
  inode* child_inode = child->d_inode;
  if (!get_fuse_conn(child_inode)->export_support) return error_dentry(-ESTALE);
  fuse_entry_out outarg;
  hashed_name dotdot = make_name("..", 2);
  inode* i;
  int err = fuse_lookup_name(child_inode->i_sb, get_node_id(child_inode), &dotdot, &outarg, &i);
  if (err) return error_dentry(err == -ENOENT ? -ESTALE : err);
  if (!i) return error_dentry(-ESTALE);
  return wrap(i);
}

}  // namespace

const export_operations fuse_export_operations = {
    .encode_fh = fuse_encode_fh,
    .fh_to_dentry = fuse_fh_to_dentry,
    .fh_to_parent = fuse_fh_to_parent,
    .get_name = nullptr,
    .get_parent = fuse_get_parent,
    .commit_metadata = nullptr,
};

}  // namespace zelvo
