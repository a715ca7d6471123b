// The whole-file-system check: every leaf the index refers to is read, and
// each inode's link count, directory size and extended-attribute counters
// are compared with the entries and data nodes that exist. It changes
// nothing; any mismatch fails with -EINVAL.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "ubifs.h"

namespace zelvo {

namespace {

struct fsck_inode {
  rb_node rb;
  unsigned long inum;
  u16 mode;
  unsigned nlink;
  unsigned xattr_cnt;
  int references;
  int calc_cnt;
  s64 size;
  unsigned xattr_size;
  s64 calc_sz;
  s64 calc_xcnt;
  s64 calc_xsz;
  unsigned xattr_nms;
  s64 calc_xnms;
};

struct fsck_data {
  rb_root inodes = {nullptr};
};

s64 dent_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
s64 xattr_ino_size(s64 vlen) { return ubifs_align(UBIFS_INO_NODE_SZ + static_cast<int>(vlen) + 1, 8); }

fsck_inode* search_inode(fsck_data* fsckd, unsigned long inum) {
  rb_node* p = fsckd->inodes.rb_node;
  while (p) {
    auto* fi = rb_entry(p, fsck_inode, rb);
    if (inum < fi->inum)
      p = p->rb_left;
    else if (inum > fi->inum)
      p = p->rb_right;
    else
      return fi;
  }
  return nullptr;
}

fsck_inode* add_inode(ubifs_info* c, fsck_data* fsckd, const u8* ino) {
  ubifs_key key = key_read(ino + INO_KEY);
  unsigned long inum = key_inum(key);
  rb_node** p = &fsckd->inodes.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* fi = rb_entry(parent, fsck_inode, rb);
    if (inum < fi->inum)
      p = &(*p)->rb_left;
    else if (inum > fi->inum)
      p = &(*p)->rb_right;
    else
      return fi;
  }
  if (inum > c->highest_inum) {
    ubifs_err("too high inode number, max. is %lu", static_cast<unsigned long>(c->highest_inum));
    return static_cast<fsck_inode*>(ERR_PTR(-EINVAL));
  }
  auto* fi = static_cast<fsck_inode*>(kzalloc(sizeof(fsck_inode), GFP_NOFS));
  if (!fi) return static_cast<fsck_inode*>(ERR_PTR(-ENOMEM));
  fi->inum = inum;
  // An inode in memory may be newer than its node on flash (a read-only
  // recovery corrects sizes only there).
  inode* i = c->vfs_sb ? ilookup(c->vfs_sb, static_cast<u32>(inum)) : nullptr;
  if (i) {
    const ubifs_inode* ui = ubifs_inode_of(i);
    fi->nlink = i->i_nlink;
    fi->size = i->i_size;
    fi->xattr_cnt = ui->xattr_cnt;
    fi->xattr_size = ui->xattr_size;
    fi->xattr_nms = ui->xattr_names;
    fi->mode = i->i_mode;
    iput(i);
  } else {
    fi->nlink = get_le32(ino, INO_NLINK);
    fi->size = static_cast<s64>(get_le64(ino, INO_SIZE));
    fi->xattr_cnt = get_le32(ino, INO_XATTR_CNT);
    fi->xattr_size = get_le32(ino, INO_XATTR_SIZE);
    fi->xattr_nms = get_le32(ino, INO_XATTR_NAMES);
    fi->mode = static_cast<u16>(get_le32(ino, INO_MODE));
  }
  if (S_ISDIR(fi->mode)) {
    fi->calc_sz = UBIFS_INO_NODE_SZ;
    fi->calc_cnt = 2;
  }
  rb_link_node(&fi->rb, parent, p);
  rb_insert_color(&fi->rb, &fsckd->inodes);
  return fi;
}

// The inode node of inum, looked up in the bottom level of the index.
int read_inode_node(ubifs_info* c, unsigned long inum, void** out, zbranch** zbr_out) {
  ubifs_key key = ino_key(static_cast<u32>(inum));
  znode* zn;
  int n;
  int err = ubifs_lookup_level0(c, &key, &zn, &n);
  if (!err) {
    ubifs_err("inode %lu not found in index", inum);
    return -ENOENT;
  }
  if (err < 0) {
    ubifs_err("error %d while looking up inode %lu", err, inum);
    return err;
  }
  zbranch* zbr = &zn->zbranch[n];
  if (zbr->len < UBIFS_INO_NODE_SZ || zbr->len > UBIFS_MAX_INO_NODE_SZ) {
    ubifs_err("bad node %lu node length %d", inum, zbr->len);
    return -EINVAL;
  }
  void* ino = kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS);
  if (!ino) return -ENOMEM;
  err = ubifs_tnc_read_node(c, zbr, ino);
  if (err) {
    ubifs_err("cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    kfree(ino);
    return err;
  }
  *out = ino;
  if (zbr_out) *zbr_out = zbr;
  return 0;
}

fsck_inode* read_add_inode(ubifs_info* c, fsck_data* fsckd, unsigned long inum) {
  fsck_inode* fi = search_inode(fsckd, inum);
  if (fi) return fi;
  void* ino;
  int err = read_inode_node(c, inum, &ino, nullptr);
  if (err) return static_cast<fsck_inode*>(ERR_PTR(err));
  fi = add_inode(c, fsckd, static_cast<u8*>(ino));
  kfree(ino);
  if (IS_ERR(fi)) ubifs_err("error %ld while adding inode %lu node", PTR_ERR(fi), inum);
  return fi;
}

int check_entry(ubifs_info* c, fsck_data* fsckd, const u8* node, int type) {
  int err = ubifs_validate_entry(c, node);
  if (err) return err;
  unsigned long inum = static_cast<unsigned long>(get_le64(node, DENT_INUM));
  fsck_inode* fi = read_add_inode(c, fsckd, inum);
  if (IS_ERR(fi)) {
    err = static_cast<int>(PTR_ERR(fi));
    ubifs_err("error %d while processing entry node and trying to find inode node %lu", err, inum);
    return err;
  }
  fi->references++;
  unsigned long pinum = key_inum(key_read(node + DENT_KEY));
  fsck_inode* parent = read_add_inode(c, fsckd, pinum);
  if (IS_ERR(parent)) {
    err = static_cast<int>(PTR_ERR(parent));
    ubifs_err("error %d while processing entry node and trying to find parent inode node %lu", err, pinum);
    return err;
  }
  int nlen = get_le16(node, DENT_NLEN);
  if (type == UBIFS_XENT_NODE) {
    parent->calc_xcnt++;
    parent->calc_xsz += dent_size(nlen) + xattr_ino_size(fi->size);
    parent->calc_xnms += nlen;
  } else {
    parent->calc_sz += dent_size(nlen);
    if (node[DENT_TYPE] == UBIFS_ITYPE_DIR) parent->calc_cnt++;
  }
  return 0;
}

int check_leaf(ubifs_info* c, zbranch* zbr, void* priv) {
  auto* fsckd = static_cast<fsck_data*>(priv);
  if (zbr->len < UBIFS_CH_SZ) {
    ubifs_err("bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
    return -EINVAL;
  }
  u8* node = static_cast<u8*>(kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS));
  if (!node) return -ENOMEM;
  int err = ubifs_tnc_read_node(c, zbr, node);
  if (err) {
    ubifs_err("cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    kfree(node);
    return err;
  }
  int type = key_type(zbr->key);
  if (type == UBIFS_INO_KEY) {
    fsck_inode* fi = add_inode(c, fsckd, node);
    if (IS_ERR(fi)) {
      err = static_cast<int>(PTR_ERR(fi));
      ubifs_err("error %d while adding inode node", err);
      goto out_dump;
    }
    kfree(node);
    return 0;
  }
  if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
    ubifs_err("unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
    err = -EINVAL;
    goto out_dump;
  }
  if (node_sqnum(node) > c->max_sqnum) {
    ubifs_err("too high sequence number, max. is %llu", static_cast<unsigned long long>(c->max_sqnum));
    err = -EINVAL;
    goto out_dump;
  }
  if (type == UBIFS_DATA_KEY) {
    unsigned long inum = key_inum(zbr->key);
    fsck_inode* fi = read_add_inode(c, fsckd, inum);
    if (IS_ERR(fi)) {
      err = static_cast<int>(PTR_ERR(fi));
      ubifs_err("error %d while processing data node and trying to find inode node %lu", err, inum);
      goto out_dump;
    }
    s64 blk_offs = static_cast<s64>(key_block(zbr->key)) * UBIFS_BLOCK_SIZE + get_le32(node, DATA_SIZE);
    if (blk_offs > fi->size) {
      ubifs_err("data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
                static_cast<long long>(fi->size));
      err = -EINVAL;
      goto out_dump;
    }
  } else {
    err = check_entry(c, fsckd, node, type == UBIFS_DENT_KEY ? UBIFS_DENT_NODE : UBIFS_XENT_NODE);
    if (err) goto out_dump;
  }
  kfree(node);
  return 0;
out_dump:
  ubifs_msg("dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
  ubifs_dump_node(c, node);
  kfree(node);
  return err;
}

void free_inodes(fsck_data* fsckd) {
  while (fsckd->inodes.rb_node) {
    auto* fi = rb_entry(fsckd->inodes.rb_node, fsck_inode, rb);
    rb_erase(&fi->rb, &fsckd->inodes);
    kfree(fi);
  }
}

// Whether one record agrees with what was counted; logs the first mismatch.
bool record_ok(const fsck_inode* fi) {
  unsigned long inum = fi->inum;
  if (S_ISDIR(fi->mode)) {
    if (inum != UBIFS_ROOT_INO && fi->references != 1) {
      ubifs_err("directory inode %lu has %d direntries which refer it, but should be 1", inum, fi->references);
      return false;
    }
    if (inum == UBIFS_ROOT_INO && fi->references != 0) {
      ubifs_err("root inode %lu has non-zero (%d) direntries which refer it", inum, fi->references);
      return false;
    }
    if (fi->calc_sz != fi->size) {
      ubifs_err("directory inode %lu size is %lld, but calculated size is %lld", inum,
                static_cast<long long>(fi->size), static_cast<long long>(fi->calc_sz));
      return false;
    }
    if (fi->calc_cnt != static_cast<int>(fi->nlink)) {
      ubifs_err("directory inode %lu nlink is %d, but calculated nlink is %d", inum, fi->nlink, fi->calc_cnt);
      return false;
    }
  } else if (fi->references != static_cast<int>(fi->nlink)) {
    ubifs_err("inode %lu nlink is %d, but calculated nlink is %d", inum, fi->nlink, fi->references);
    return false;
  }
  if (fi->xattr_size != fi->calc_xsz) {
    ubifs_err("inode %lu has xattr size %u, but calculated size is %lld", inum, fi->xattr_size,
              static_cast<long long>(fi->calc_xsz));
    return false;
  }
  if (fi->xattr_cnt != fi->calc_xcnt) {
    ubifs_err("inode %lu has %u xattrs, but calculated count is %lld", inum, fi->xattr_cnt,
              static_cast<long long>(fi->calc_xcnt));
    return false;
  }
  if (fi->xattr_nms != fi->calc_xnms) {
    ubifs_err("inode %lu has xattr names' size %u, but calculated names' size is %lld", inum, fi->xattr_nms,
              static_cast<long long>(fi->calc_xnms));
    return false;
  }
  return true;
}

int check_inodes(ubifs_info* c, fsck_data* fsckd) {
  for (rb_node* p = rb_first(&fsckd->inodes); p; p = rb_next(p)) {
    auto* fi = rb_entry(p, fsck_inode, rb);
    if (record_ok(fi)) continue;
    void* ino;
    zbranch* zbr;
    mutex_lock(&c->tnc_mutex);
    int err = read_inode_node(c, fi->inum, &ino, &zbr);
    if (!err) {
      ubifs_msg("dump of the inode %lu sitting in LEB %d:%d", fi->inum, zbr->lnum, zbr->offs);
      ubifs_dump_node(c, ino);
      kfree(ino);
    }
    mutex_unlock(&c->tnc_mutex);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int dbg_check_filesystem(ubifs_info* c) {
  if (!dbg_is_chk_fs(c)) return 0;
  fsck_data fsckd;
  int err = dbg_walk_index(c, check_leaf, nullptr, &fsckd);
  if (!err) err = check_inodes(c, &fsckd);
  if (err) {
    ubifs_err("file-system check failed with error %d", err);
    dump_stack();
  }
  free_inodes(&fsckd);
  return err;
}

}  // namespace zelvo
