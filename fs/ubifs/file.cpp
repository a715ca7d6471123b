// File data: pages filled from data nodes and written back as data nodes
// through the journal, size changes, fsync, and the file, special and
// symbolic-link operations.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// A page with no data node on flash (a hole, or beyond the end): dirtying
// it adds a block to the file. Without the flag dirtying only replaces one.
void SetPageChecked(page* pg) { set_page_flag(pg, PG_owner_priv_1); }
void ClearPageChecked(page* pg) { clear_page_flag(pg, PG_owner_priv_1); }
bool PageChecked(const page* pg) { return test_page_flag(pg, PG_owner_priv_1); }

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

// ---- Writing ---------------------------------------------------------------------
//
// A dirty page carries a reservation of flash space (page flag "private")
// from write_begin until writepage, truncation or release gives it back;
// an inode whose size grew carries one (ubifs_inode.dirty) until it is
// written.

void set_page_budgeted(page* pg) { set_page_flag(pg, PG_private); }

void release_new_page_budget(ubifs_info* c) {
  ubifs_budget_req req = {};
  req.new_page = 1;
  req.recompute = 1;
  ubifs_release_budget(c, &req);
}

// Gives back the reservation of a dirty page, if it has one: a new block
// for a page with nothing on flash, else a replaced block. Either way the
// page's data are on flash afterwards, or the page is gone.
void release_page_budget(ubifs_info* c, page* pg) {
  if (!PagePrivate(pg)) return;
  clear_page_flag(pg, PG_private);
  if (PageChecked(pg)) {
    release_new_page_budget(c);
  } else {
    ubifs_budget_req req = {};
    req.dd_growth = c->bi.page_budget;
    ubifs_release_budget(c, &req);
  }
  ClearPageChecked(pg);
}

// A page about to be dirtied under a new-page reservation: a page already
// dirty has its own, and one whose block is on flash needs only a
// dirtied-page reservation.
void take_page_budget(ubifs_info* c, page* pg) {
  if (PagePrivate(pg)) {
    release_new_page_budget(c);
    return;
  }
  if (!PageChecked(pg)) ubifs_convert_page_budget(c);
  set_page_budgeted(pg);
}

void release_inode_budget(ubifs_info* c) {
  ubifs_budget_req req = {};
  req.dirtied_ino = 1;
  req.recompute = 1;
  ubifs_release_budget(c, &req);
}

// fsdata of write_begin: whether the inode's reservation was taken.
void* const INODE_BUDGETED = reinterpret_cast<void*>(1);

int ubifs_write_begin(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata) {
  inode* i = mapping->host;
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  if (c->ro_media || c->ro_mount || c->ro_error) return -EROFS;
  // Reserve before the page is locked: making room writes pages back.
  ubifs_budget_req req = {};
  req.new_page = 1;
  bool appending = pos + len > i_size_read(i);
  if (appending && !ui->dirty) req.dirtied_ino = 1;
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  u32 index = static_cast<u32>(pos >> PAGE_SHIFT);
  page* pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg) {
    ubifs_release_budget(c, &req);
    return -ENOMEM;
  }
  if (!PageUptodate(pg)) {
    u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
    if (from == 0 && len == PAGE_SIZE) {
      SetPageChecked(pg);
    } else if ((static_cast<s64>(index) << PAGE_SHIFT) >= i_size_read(i) && from == 0) {
      // A new page past the end: what the write leaves is zeros.
      memset(static_cast<u8*>(page_address(pg)) + len, 0, PAGE_SIZE - len);
      SetPageChecked(pg);
    } else {
      err = do_readpage(pg);
      if (err) {
        ubifs_release_budget(c, &req);
        unlock_page(pg);
        put_page(pg);
        return err;
      }
    }
  }
  // The page's share of the reservation now goes with the page.
  take_page_budget(c, pg);
  *fsdata = req.dirtied_ino ? INODE_BUDGETED : nullptr;
  *pagep = pg;
  return 0;
}

int ubifs_write_end(file*, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  inode* i = mapping->host;
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  bool inode_budgeted = fsdata == INODE_BUDGETED;
  s64 end_pos = pos + copied;
  if (!PageUptodate(pg)) {
    if (copied < len && copied != PAGE_SIZE) {
      // A short copy into a page that was not read: write it again.
      copied = 0;
      goto out;
    }
    SetPageUptodate(pg);
  }
  __set_page_dirty_nobuffers(pg);
  if (end_pos > i->i_size) {
    spin_lock(&ui->ui_lock);
    i_size_write(i, end_pos);
    ui->ui_size = end_pos;
    spin_unlock(&ui->ui_lock);
    // The inode's reservation goes with its dirty state.
    if (inode_budgeted && !ui->dirty) {
      ui->dirty = 1;
      inode_budgeted = false;
    }
    __mark_inode_dirty(i, I_DIRTY_DATASYNC);
  }
out:
  if (!PageDirty(pg)) release_page_budget(c, pg);
  if (inode_budgeted) release_inode_budget(c);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

// Writes len bytes of the page as data nodes, block by block.
int do_writepage(page* pg, int len) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  ubifs_info* c = ubifs_of(i->i_sb);
  set_page_writeback(pg);
  const u8* addr = static_cast<const u8*>(page_address(pg));
  u32 block = static_cast<u32>(pg->index) << (PAGE_SHIFT - UBIFS_BLOCK_SHIFT);
  int err = 0;
  for (int done = 0; done < len && !err; done += UBIFS_BLOCK_SIZE, block++) {
    int blen = len - done < UBIFS_BLOCK_SIZE ? len - done : UBIFS_BLOCK_SIZE;
    ubifs_key key = data_key(i->i_ino, block);
    err = ubifs_jnl_write_data(c, i, &key, addr + done, blen);
  }
  release_page_budget(c, pg);
  if (err) {
    SetPageError(pg);
    ubifs_err("cannot write page %u of inode %u, error %d", pg->index, i->i_ino, err);
    // Out of space is a result for the writer; anything else leaves the
    // flash in doubt.
    if (err != -ENOSPC) ubifs_ro_mode(c, err);
  }
  unlock_page(pg);
  end_page_writeback(pg);
  return err;
}

int ubifs_writepage(page* pg, writeback_control* wbc) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  ubifs_inode* ui = ubifs_inode_of(i);
  spin_lock(&ui->ui_lock);
  s64 i_size = i->i_size, synced = ui->synced_i_size;
  spin_unlock(&ui->ui_lock);
  u32 end_index = static_cast<u32>(i_size >> PAGE_SHIFT);
  int len = PAGE_SIZE;
  if (pg->index > end_index || (pg->index == end_index && !(i_size & (PAGE_SIZE - 1)))) {
    // Wholly beyond the end: truncation got here first.
    release_page_budget(ubifs_of(i->i_sb), pg);
    unlock_page(pg);
    return 0;
  }
  if (pg->index == end_index) {
    len = static_cast<int>(i_size & (PAGE_SIZE - 1));
    memset(static_cast<u8*>(page_address(pg)) + len, 0, PAGE_SIZE - len);
  }
  // Data beyond the size on flash is found only if the inode with the
  // new size gets there first.
  if (i_size > synced) {
    int err = ubifs_jnl_write_inode(ubifs_of(i->i_sb), i);
    if (err) {
      redirty_page_for_writepage(wbc, pg);
      unlock_page(pg);
      return err;
    }
  }
  return do_writepage(pg, len);
}

// UBIFS dirties its pages itself, each with a reservation, before anyone
// else can: a page reaching here clean would be written without budget.
int ubifs_set_page_dirty(page* pg) {
  int newly_dirtied = __set_page_dirty_nobuffers(pg);
  ubifs_assert(!newly_dirtied);
  return newly_dirtied;
}

// A dirty page dropped by truncation gives its reservation back.
void ubifs_invalidatepage(page* pg, unsigned long offset) {
  if (offset) return;
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  release_page_budget(ubifs_of(i->i_sb), pg);
}

int ubifs_releasepage(page* pg, gfp_t) {
  if (PageWriteback(pg)) return 0;
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  release_page_budget(ubifs_of(i->i_sb), pg);
  return 1;
}

int do_truncation(ubifs_info* c, inode* i, iattr* attr) {
  ubifs_inode* ui = ubifs_inode_of(i);
  s64 old_size = i->i_size, new_size = attr->ia_size;
  truncate_setsize(i, new_size);
  mutex_lock(&ui->ui_mutex);
  spin_lock(&ui->ui_lock);
  ui->ui_size = i->i_size;
  spin_unlock(&ui->ui_lock);
  if (attr->ia_valid & ATTR_MTIME) i->i_mtime = attr->ia_mtime;
  if (attr->ia_valid & ATTR_CTIME) i->i_ctime = attr->ia_ctime;
  int err = ubifs_jnl_truncate(c, i, old_size, new_size);
  mutex_unlock(&ui->ui_mutex);
  return err;
}

}  // namespace

int ubifs_setattr(dentry* d, iattr* attr) {
  inode* i = d->d_inode;
  ubifs_info* c = ubifs_of(i->i_sb);
  int err = inode_change_ok(i, attr);
  if (err) return err;
  if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(i->i_mode) && attr->ia_size < i->i_size) {
    err = do_truncation(c, i, attr);
    if (err) return err;
    attr->ia_valid &= ~ATTR_SIZE;
  }
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_budget_req req = {};
  req.dirtied_ino = 1;
  req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(ui->data_len, 8));
  err = ubifs_budget_space(c, &req);
  if (err) return err;
  mutex_lock(&ui->ui_mutex);
  if (attr->ia_valid & ATTR_SIZE) {
    truncate_setsize(i, attr->ia_size);
    spin_lock(&ui->ui_lock);
    ui->ui_size = i->i_size;
    spin_unlock(&ui->ui_lock);
  }
  setattr_copy(i, attr);
  if (ui->dirty) {
    ubifs_release_budget(c, &req);
  } else {
    ui->dirty = 1;
  }
  __mark_inode_dirty(i, I_DIRTY_SYNC);
  mutex_unlock(&ui->ui_mutex);
  if (IS_SYNC(i)) err = write_inode_now(i, 1);
  return err;
}

int ubifs_fsync(file* f, s64 start, s64 end, int datasync) {
  inode* i = f->f_mapping->host;
  ubifs_info* c = ubifs_of(i->i_sb);
  if (c->ro_mount) return 0;
  int err = filemap_write_and_wait_range(i->i_mapping, start, end);
  if (err) return err;
  mutex_lock(&i->i_mutex);
  if (!datasync || (i->i_state & I_DIRTY_DATASYNC)) err = write_inode_now(i, 1);
  if (!err) err = ubifs_sync_wbufs_by_inode(c, i);
  mutex_unlock(&i->i_mutex);
  return err;
}

int ubifs_write_inode(inode* i, writeback_control*) {
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  if (ui->xattr || ui->bad || c->ro_mount || c->ro_error) return 0;
  mutex_lock(&ui->ui_mutex);
  int err = 0;
  if (i->i_nlink) {
    err = ubifs_jnl_write_inode(c, i);
    if (err) ubifs_err("can't write inode %u, error %d", i->i_ino, err);
  }
  if (ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
  ui->dirty = 0;
  mutex_unlock(&ui->ui_mutex);
  return err;
}

namespace {

// Whether a write now changes the inode's modification or change time.
bool times_stale(const inode* i) {
  timespec now = ubifs_current_time(i);
  return !timespec_equal(i->i_mtime, now) || !timespec_equal(i->i_ctime, now);
}

// A write fault on a shared mapping dirties the page itself, so it takes
// the page's reservation of flash space here, before the page is locked:
// making room may write other pages back.
int ubifs_vm_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  page* pg = vmf->page;
  inode* i = file_inode(vma->vm_file);
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_assert(!c->ro_media && !c->ro_mount);
  if (c->ro_error) return VM_FAULT_SIGBUS;
  ubifs_budget_req req = {};
  req.new_page = 1;
  bool update_time = times_stale(i);
  if (update_time) {
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(ui->data_len, 8));
  }
  int err = ubifs_budget_space(c, &req);
  if (err) {
    if (err == -ENOSPC) ubifs_warn("out of space for mmapped file (inode number %u)", i->i_ino);
    return VM_FAULT_SIGBUS;
  }
  lock_page(pg);
  if (pg->mapping != i->i_mapping || (static_cast<s64>(pg->index) << PAGE_SHIFT) > i_size_read(i)) {
    // Truncated while the reservation was being made.
    unlock_page(pg);
    ubifs_release_budget(c, &req);
    return VM_FAULT_SIGBUS;
  }
  bool was_private = PagePrivate(pg);
  take_page_budget(c, pg);
  if (!was_private) __set_page_dirty_nobuffers(pg);
  if (update_time) {
    mutex_lock(&ui->ui_mutex);
    i->i_mtime = i->i_ctime = ubifs_current_time(i);
    bool was_dirty = ui->dirty;
    ui->dirty = 1;
    mutex_unlock(&ui->ui_mutex);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    if (was_dirty) ubifs_release_dirty_inode_budget(c, ui);
  }
  wait_for_stable_page(pg);
  unlock_page(pg);
  return 0;
}

const vm_operations_struct ubifs_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .page_mkwrite = ubifs_vm_page_mkwrite,
    .access = nullptr,
    .remap_pages = nullptr,
};

int ubifs_file_mmap(file* f, vm_area_struct* vma) {
  int err = generic_file_mmap(f, vma);
  if (err) return err;
  vma->vm_ops = &ubifs_file_vm_ops;
  return 0;
}

}  // namespace

const address_space_operations ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .readpage = ubifs_readpage,
    .set_page_dirty = ubifs_set_page_dirty,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .invalidatepage = ubifs_invalidatepage,
    .releasepage = ubifs_releasepage,
};

const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_setattr,
    .getattr = simple_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .setattr = ubifs_setattr,
    .getattr = simple_getattr,
};

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = ubifs_file_mmap,
    .fsync = ubifs_fsync,
};

}  // namespace zelvo
