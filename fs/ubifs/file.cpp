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

// Fills a page from the bulk-read buffer; *n is the position in the
// branch list, carried from page to page.
int populate_page(ubifs_info* c, page* pg, bu_info* bu, int* n) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  s64 i_size = i_size_read(i);
  u32 page_block = pg->index;
  void* addr = page_address(pg);
  int nn = *n, read = 0;
  bool hole = false;
  u32 end_index = static_cast<u32>((i_size - 1) >> PAGE_SHIFT);
  if (!i_size || pg->index > end_index) {
    hole = true;
    memset(addr, 0, PAGE_SIZE);
    goto out_hole;
  }
  {
    u32 offs = static_cast<u32>(bu->zbranch[0].offs);
    while (nn < bu->cnt && key_block(bu->zbranch[nn].key) < page_block) nn++;
    if (nn >= bu->cnt || key_block(bu->zbranch[nn].key) != page_block) {
      hole = true;
      memset(addr, 0, PAGE_SIZE);
      goto out_hole;
    }
    void* dn = static_cast<u8*>(bu->buf) + (bu->zbranch[nn].offs - offs);
    ubifs_assert(node_sqnum(dn) > ubifs_inode_of(i)->creat_sqnum);
    int len = static_cast<int>(get_le32(dn, DATA_SIZE));
    if (len <= 0 || len > UBIFS_BLOCK_SIZE) goto out_err;
    int dlen = static_cast<int>(node_len(dn)) - UBIFS_DATA_NODE_SZ;
    int out_len = UBIFS_BLOCK_SIZE;
    if (ubifs_decompress(static_cast<u8*>(dn) + DATA_DATA, dlen, addr, &out_len, get_le16(dn, DATA_COMPR_TYPE)) ||
        out_len != len)
      goto out_err;
    if (len < UBIFS_BLOCK_SIZE) memset(static_cast<u8*>(addr) + len, 0, static_cast<size_t>(UBIFS_BLOCK_SIZE - len));
    read = len;
    nn++;
  }
  if (end_index == pg->index) {
    int r = static_cast<int>(i_size & (PAGE_SIZE - 1));
    if (r && r < read) memset(static_cast<u8*>(addr) + r, 0, static_cast<size_t>(read - r));
  }
out_hole:
  if (hole) SetPageChecked(pg);
  SetPageUptodate(pg);
  ClearPageError(pg);
  flush_dcache_page(pg);
  *n = nn;
  return 0;
out_err:
  ClearPageUptodate(pg);
  SetPageError(pg);
  flush_dcache_page(pg);
  ubifs_err("bad data node (block %u, inode %u)", page_block, i->i_ino);
  return -EINVAL;
}

// Reads the page and the following ones from one bulk read; whether the
// page was handled (it is then unlocked).
bool ubifs_do_bulk_read(ubifs_info* c, bu_info* bu, page* pg1) {
  address_space* mapping = static_cast<address_space*>(pg1->mapping);
  inode* i = mapping->host;
  s64 i_size = i_size_read(i);
  ubifs_inode* ui = ubifs_inode_of(i);
  bool allocated = false;
  int n = 0, err = ubifs_tnc_get_bu_keys(c, bu);
  if (err) goto out_warn;
  if (bu->eof) {
    ui->read_in_a_row = 1;
    ui->bulk_read = 0;
  }
  if (!bu->blk_cnt) {
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
    return false;
  }
  if (bu->cnt) {
    if (!bu->buf) {
      int len = bu->zbranch[bu->cnt - 1].offs + bu->zbranch[bu->cnt - 1].len - bu->zbranch[0].offs;
      ubifs_assert(len > 0 && len <= c->leb_size);
      bu->buf = kmalloc(static_cast<size_t>(len), GFP_NOFS | __GFP_NOWARN);
      if (!bu->buf) {
        ui->read_in_a_row = 0;
        ui->bulk_read = 0;
        return false;
      }
      bu->buf_len = len;
      allocated = true;
    }
    err = ubifs_tnc_bulk_read(c, bu);
    if (err) goto out_warn;
  }
  err = populate_page(c, pg1, bu, &n);
  if (err) goto out_warn;
  unlock_page(pg1);
  if (i_size) {
    u32 end_index = static_cast<u32>((i_size - 1) >> PAGE_SHIFT);
    u32 index = pg1->index;
    for (int pi = 1; pi < bu->blk_cnt && index + pi <= end_index; pi++) {
      page* pg = find_or_create_page(mapping, index + pi, GFP_NOFS | __GFP_COLD);
      if (!pg) break;
      if (!PageUptodate(pg)) err = populate_page(c, pg, bu, &n);
      unlock_page(pg);
      page_cache_release(pg);
      if (err) break;
      ui->last_page_read = index + pi;
    }
  }
  if (allocated) {
    kfree(bu->buf);
    bu->buf = nullptr;
  }
  return true;
out_warn:
  ubifs_warn("ignoring error %d and skipping bulk-read", err);
  if (allocated) {
    kfree(bu->buf);
    bu->buf = nullptr;
  }
  return false;
}

// Bulk read, once an inode has been read three pages in a row.
bool ubifs_bulk_read(page* pg) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  u32 index = pg->index, last_page_read = ui->last_page_read;
  ui->last_page_read = index;
  if (!c->bulk_read) return false;
  if (!mutex_trylock(&ui->ui_mutex)) return false;
  bool handled = false;
  if (index != last_page_read + 1) {
    ui->read_in_a_row = 1;
    ui->bulk_read = 0;
  } else if (!ui->bulk_read && ++ui->read_in_a_row >= 3) {
    ui->bulk_read = 1;
  }
  if (ui->bulk_read) {
    // The mount's record, or a private one while that is busy.
    bool mine = mutex_trylock(&c->bu_mutex);
    bu_info* bu = mine ? &c->bu : static_cast<bu_info*>(kmalloc(sizeof(bu_info), GFP_NOFS | __GFP_NOWARN));
    if (bu) {
      if (!mine) bu->buf = nullptr;
      bu->buf_len = mine ? c->bu.buf_len : c->max_bu_buf_len;
      bu->key = data_key(i->i_ino, index);
      if (mine && !bu->buf) bu->buf_len = c->max_bu_buf_len;
      handled = ubifs_do_bulk_read(c, bu, pg);
      if (mine)
        mutex_unlock(&c->bu_mutex);
      else
        kfree(bu);
    }
  }
  mutex_unlock(&ui->ui_mutex);
  return handled;
}

int ubifs_readpage(file*, page* pg) {
  if (ubifs_bulk_read(pg)) return 0;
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
