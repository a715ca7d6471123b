// Reading file data: pages filled from data nodes, and the file, special
// and symbolic-link operations.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// A page with no data node on flash (a hole, or beyond the end).
void SetPageChecked(page* pg) { set_page_flag(pg, PG_owner_priv_1); }

// Decompresses a data node into addr; 0, or -EINVAL for a bad node.
int read_block(inode* i, void* addr, u32 block, void* dn) {
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_key key = data_key(i->i_ino, block);
  int err = ubifs_tnc_lookup(c, &key, dn);
  if (err) {
    if (err == -ENOENT) memset(addr, 0, UBIFS_BLOCK_SIZE);
    return err;
  }
  ubifs_assert(node_sqnum(dn) > ubifs_inode_of(i)->creat_sqnum);
  int len = static_cast<int>(get_le32(dn, DATA_SIZE));
  if (len <= 0 || len > UBIFS_BLOCK_SIZE) goto dump;
  {
    int dlen = static_cast<int>(node_len(dn)) - UBIFS_DATA_NODE_SZ;
    int out_len = UBIFS_BLOCK_SIZE;
    err = ubifs_decompress(static_cast<u8*>(dn) + DATA_DATA, dlen, addr, &out_len, get_le16(dn, DATA_COMPR_TYPE));
    if (err || len != out_len) goto dump;
  }
  if (len < UBIFS_BLOCK_SIZE) memset(static_cast<u8*>(addr) + len, 0, static_cast<size_t>(UBIFS_BLOCK_SIZE - len));
  return 0;
dump:
  ubifs_err("bad data node (block %u, inode %u)", block, i->i_ino);
  ubifs_dump_node(c, dn);
  return -EINVAL;
}

int do_readpage(page* pg) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  s64 i_size = i_size_read(i);
  u32 block = pg->index;
  u32 beyond = static_cast<u32>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
  void* addr = page_address(pg);
  int err = 0;
  if (block >= beyond) {
    SetPageChecked(pg);
    memset(addr, 0, PAGE_SIZE);
    goto out;
  }
  {
    void* dn = kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS);
    if (!dn) {
      err = -ENOMEM;
      goto error;
    }
    err = read_block(i, addr, block, dn);
    kfree(dn);
    if (err == -ENOENT) {
      SetPageChecked(pg);
      err = 0;
    } else if (err) {
      goto error;
    }
  }
  if (block + 1 == beyond) {
    // The tail of the last block past the file size reads as zeros.
    int r = static_cast<int>(i_size & (UBIFS_BLOCK_SIZE - 1));
    if (r) memset(static_cast<u8*>(addr) + r, 0, static_cast<size_t>(UBIFS_BLOCK_SIZE - r));
  }
out:
  SetPageUptodate(pg);
  ClearPageError(pg);
  flush_dcache_page(pg);
  return 0;
error:
  if (err != -ENOMEM) ubifs_err("cannot read page %u of inode %u, error %d", pg->index, i->i_ino, err);
  ClearPageUptodate(pg);
  SetPageError(pg);
  flush_dcache_page(pg);
  return err;
}

int ubifs_readpage(file*, page* pg) {
  do_readpage(pg);
  unlock_page(pg);
  return 0;
}

void* ubifs_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, static_cast<char*>(ubifs_inode_of(d->d_inode)->data));
  return nullptr;
}

}  // namespace

const address_space_operations ubifs_file_address_operations = {
    .readpage = ubifs_readpage,
};

const inode_operations ubifs_file_inode_operations = {
    .getattr = simple_getattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .getattr = simple_getattr,
};

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .aio_read = generic_file_aio_read,
    .mmap = generic_file_readonly_mmap,
};

}  // namespace zelvo
