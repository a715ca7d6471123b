// The journal: every change reaches the flash as one node group appended to
// a bud of a journal head, and the index and LEB properties follow the
// write at once. The commit later brings the on-flash index up to date.
#include <asm/traps.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// Gives a taken LEB back to the space finders.
int return_leb(ubifs_info* c, int lnum) { return ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0); }

constexpr int WORST_DATA_NODE = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2;

int ino_len(const inode* i, bool deleted) { return UBIFS_INO_NODE_SZ + (deleted ? 0 : ubifs_inode_of(i)->data_len); }

// Positions the head's write-buffer on a LEB with len bytes of room.
// Returns with commit_sem (read) and the head's io_mutex held on success.
int reserve_space(ubifs_info* c, int jhead, int len) {
  ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
  bool squeeze = jhead == BASEHD;
  int lnum = -1, offs = 0, err;
  for (int tries = 0;; tries++) {
    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
      mutex_unlock(&wbuf->io_mutex);
      return -EROFS;
    }
    if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len) return 0;
    lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum >= 0) break;
    mutex_unlock(&wbuf->io_mutex);
    if (lnum != -ENOSPC) return lnum;
    // No LEB has room: garbage collection empties one.
    lnum = ubifs_garbage_collect(c, 0);
    if (lnum < 0) {
      if (lnum == -ENOSPC && tries < 2) continue;
      return lnum;
    }
    mutex_lock(&wbuf->io_mutex);
    if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len) {
      // Another writer gave the head room meanwhile: the LEB goes back.
      err = return_leb(c, lnum);
      if (err) {
        mutex_unlock(&wbuf->io_mutex);
        return err;
      }
      return 0;
    }
    offs = 0;
    break;
  }
  err = ubifs_wbuf_sync_nolock(wbuf);
  if (!err) err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
  if (!err) err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
  if (!err) return 0;
  mutex_unlock(&wbuf->io_mutex);
  int err1 = return_leb(c, lnum);
  if (err1 && err == -EAGAIN) err = err1;
  return err;
}

int make_reservation(ubifs_info* c, int jhead, int len) {
  int cmt_retries = 0, nospc_retries = 0;
  for (;;) {
    down_read(&c->commit_sem);
    ubifs_assert(!c->ro_mount);
    int err = reserve_space(c, jhead, len);
    if (!err) return 0;
    up_read(&c->commit_sem);
    if (err == -ENOSPC) {
      if (nospc_retries++ >= 2) {
        ubifs_err("cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
        // Budgeting should have left the space: show where it went.
        down_write(&c->commit_sem);
        dump_stack();
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
        dbg_check_lprops(c);
        up_write(&c->commit_sem);
        return err;
      }
    } else if (err != -EAGAIN) {
      ubifs_err("cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
      return err;
    }
    if (cmt_retries > 128) {
      ubifs_err("stuck in space allocation");
      ubifs_err("cannot reserve %d bytes in jhead %d, error %d", len, jhead, -ENOSPC);
      return -ENOSPC;
    }
    if (cmt_retries > 32) ubifs_warn("too many space allocation re-tries (%d)", cmt_retries);
    cmt_retries++;
    err = ubifs_run_commit(c);
    if (err) return err;
  }
}

void release_head(ubifs_info* c, int jhead) { mutex_unlock(&c->jheads[jhead].wbuf.io_mutex); }

void finish_reservation(ubifs_info* c) { up_read(&c->commit_sem); }

// Appends a node group to the head's bud; *lnum and *offs tell where it
// starts.
int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, bool sync) {
  ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
  *lnum = wbuf->lnum;
  *offs = wbuf->offs + wbuf->used;
  int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
  if (!err && sync) err = ubifs_wbuf_sync_nolock(wbuf);
  return err;
}

void fill_dent(ubifs_info* c, void* dent, const ubifs_key& key, u32 inum, int type, const hashed_name* nm) {
  u8* p = static_cast<u8*>(dent);
  memset(p, 0, UBIFS_DENT_NODE_SZ);
  p[CH_NODE_TYPE] = key_type(key) == UBIFS_XENT_KEY ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
  key_write(p + DENT_KEY, key);
  put_le64(p, DENT_INUM, inum);
  p[DENT_TYPE] = static_cast<u8>(type);
  put_le16(p, DENT_NLEN, static_cast<u16>(nm->len));
  memcpy(p + DENT_NAME, nm->name, nm->len);
  p[DENT_NAME + nm->len] = 0;
  (void)c;
}

ubifs_key dent_key(ubifs_info* c, u32 dir, const hashed_name* nm, int type = UBIFS_DENT_KEY) {
  return make_key(dir, type, c->key_hash(nm->name, static_cast<int>(nm->len)));
}

// The inode is on flash as it stands: its reservation as a dirty inode
// goes back.
void mark_clean(ubifs_info* c, const inode* i) {
  ubifs_inode* ui = ubifs_inode_of(i);
  if (ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
  ui->dirty = 0;
  ui->synced_i_size = ui->ui_size;
}

void record_ino(ubifs_info* c, int jhead, u32 inum) { ubifs_wbuf_add_ino_nolock(&c->jheads[jhead].wbuf, inum); }

bool is_sync(const inode* i) { return IS_SYNC(i); }
bool is_dirsync(const inode* i) { return IS_DIRSYNC(i); }

}  // namespace

int ubifs_jnl_update(ubifs_info* c, const inode* dir, const hashed_name* nm, const inode* i, int deletion, int xent) {
  bool last_reference = deletion && i->i_nlink == 0;
  bool sync = is_dirsync(dir) || (!last_reference && is_sync(i));
  int dlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
  int ilen = ino_len(i, last_reference);
  int aligned_dlen = ubifs_align(dlen, 8), aligned_ilen = ubifs_align(ilen, 8);
  int len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ;
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(len), GFP_NOFS));
  if (!buf) return -ENOMEM;
  int err = make_reservation(c, BASEHD, len);
  if (err) {
    kfree(buf);
    return err;
  }
  ubifs_key key = dent_key(c, dir->i_ino, nm, xent ? UBIFS_XENT_KEY : UBIFS_DENT_KEY);
  fill_dent(c, buf, key, deletion ? 0 : i->i_ino, get_dent_type(i->i_mode), nm);
  ubifs_prep_grp_node(c, buf, dlen, 0);
  pack_inode(c, buf + aligned_dlen, i, 0);
  pack_inode(c, buf + aligned_dlen + aligned_ilen, dir, 1);
  if (last_reference) {
    // The inode stays until its last user closes it: the orphan list
    // finds it after a power cut in between.
    err = ubifs_add_orphan(c, i->i_ino);
    if (err) {
      release_head(c, BASEHD);
      finish_reservation(c);
      kfree(buf);
      return err;
    }
    ubifs_inode_of(i)->del_cmt_no = c->cmt_no;
  }
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (err) goto out_release;
  if (!sync) {
    record_ino(c, BASEHD, i->i_ino);
    record_ino(c, BASEHD, dir->i_ino);
  }
  release_head(c, BASEHD);
  kfree(buf);
  if (deletion) {
    err = ubifs_tnc_remove_nm(c, &key, nm->name, static_cast<int>(nm->len));
    if (!err) err = ubifs_add_dirt(c, lnum, dlen);
  } else {
    err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen, nm->name, static_cast<int>(nm->len));
  }
  if (!err) {
    ubifs_key ik = ino_key(i->i_ino);
    err = ubifs_tnc_add(c, &ik, lnum, offs + aligned_dlen, ilen);
  }
  if (!err) {
    ubifs_key dk = ino_key(dir->i_ino);
    err = ubifs_tnc_add(c, &dk, lnum, offs + aligned_dlen + aligned_ilen, UBIFS_INO_NODE_SZ);
  }
  if (err) goto out_ro;
  finish_reservation(c);
  mark_clean(c, i);
  mark_clean(c, dir);
  return 0;
out_release:
  release_head(c, BASEHD);
  kfree(buf);
out_ro:
  ubifs_ro_mode(c, err);
  if (last_reference) ubifs_delete_orphan(c, i->i_ino);
  finish_reservation(c);
  return err;
}

int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len) {
  ubifs_assert(len <= UBIFS_BLOCK_SIZE);
  bool reserved = false;
  auto* data = static_cast<u8*>(kmalloc(WORST_DATA_NODE, GFP_NOFS | __GFP_NOWARN));
  if (!data) {
    // The write-reserve buffer lets a data block reach the flash even
    // when memory is short (page write-back must make progress).
    mutex_lock(&c->write_reserve_mutex);
    data = static_cast<u8*>(c->write_reserve_buf);
    reserved = true;
  }
  memset(data, 0, UBIFS_DATA_NODE_SZ);
  data[CH_NODE_TYPE] = UBIFS_DATA_NODE;
  key_write(data + DATA_KEY, *key);
  put_le32(data, DATA_SIZE, static_cast<u32>(len));
  int compr = (ubifs_inode_of(i)->flags & UBIFS_COMPR_FL) ? ubifs_inode_of(i)->compr_type : UBIFS_COMPR_NONE;
  int out_len = WORST_DATA_NODE - UBIFS_DATA_NODE_SZ;
  ubifs_compress(buf, len, data + UBIFS_DATA_NODE_SZ, &out_len, &compr);
  ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
  put_le16(data, DATA_COMPR_TYPE, static_cast<u16>(compr));
  int dlen = UBIFS_DATA_NODE_SZ + out_len;
  int err = make_reservation(c, DATAHD, dlen);
  if (err) goto out_free;
  {
    ubifs_prepare_node(c, data, dlen, 0);
    int lnum, offs;
    err = write_head(c, DATAHD, data, dlen, &lnum, &offs, false);
    if (!err) record_ino(c, DATAHD, key_inum(*key));
    release_head(c, DATAHD);
    if (!err) err = ubifs_tnc_add(c, key, lnum, offs, dlen);
    if (err) ubifs_ro_mode(c, err);
    finish_reservation(c);
  }
out_free:
  if (reserved)
    mutex_unlock(&c->write_reserve_mutex);
  else
    kfree(data);
  return err;
}

int ubifs_jnl_write_inode(ubifs_info* c, const inode* i) {
  bool last_reference = i->i_nlink == 0;
  bool sync = !last_reference && is_sync(i);
  int ilen = ino_len(i, last_reference);
  auto* buf = static_cast<u8*>(kmalloc(static_cast<size_t>(ilen), GFP_NOFS));
  if (!buf) return -ENOMEM;
  int err = make_reservation(c, BASEHD, ilen);
  if (err) {
    kfree(buf);
    return err;
  }
  pack_inode(c, buf, i, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, ilen, &lnum, &offs, sync);
  if (!err && !sync) record_ino(c, BASEHD, i->i_ino);
  release_head(c, BASEHD);
  kfree(buf);
  if (!err) {
    if (last_reference) {
      err = ubifs_tnc_remove_ino(c, i->i_ino);
      if (!err) err = ubifs_add_dirt(c, lnum, ilen);
      ubifs_delete_orphan(c, i->i_ino);
    } else {
      ubifs_key key = ino_key(i->i_ino);
      err = ubifs_tnc_add(c, &key, lnum, offs, ilen);
    }
  }
  if (err) ubifs_ro_mode(c, err);
  finish_reservation(c);
  if (!err) ubifs_inode_of(i)->synced_i_size = ubifs_inode_of(i)->ui_size;
  return err;
}

int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i) {
  ubifs_assert(i->i_nlink == 0);
  ubifs_inode* ui = ubifs_inode_of(i);
  if (ui->del_cmt_no != c->cmt_no) return ubifs_jnl_write_inode(c, i);
  down_read(&c->commit_sem);
  if (ui->del_cmt_no != c->cmt_no) {
    up_read(&c->commit_sem);
    return ubifs_jnl_write_inode(c, i);
  }
  // Nothing of the deletion has been committed: the index forgets the inode
  // and the journal's deletion entry already says it is gone.
  int err = ubifs_tnc_remove_ino(c, i->i_ino);
  if (err) ubifs_ro_mode(c, err);
  ubifs_delete_orphan(c, i->i_ino);
  up_read(&c->commit_sem);
  return err;
}

int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync) {
  const inode* old_inode = old_dentry->d_inode;
  const inode* new_inode = new_dentry->d_inode;
  bool last_reference = new_inode && new_inode->i_nlink == 0;
  bool move = old_dir != new_dir;
  const hashed_name* old_nm = &old_dentry->d_name;
  const hashed_name* new_nm = &new_dentry->d_name;
  int dlen1 = UBIFS_DENT_NODE_SZ + static_cast<int>(new_nm->len) + 1;
  int dlen2 = UBIFS_DENT_NODE_SZ + static_cast<int>(old_nm->len) + 1;
  int ilen = new_inode ? ino_len(new_inode, last_reference) : 0;
  int a1 = ubifs_align(dlen1, 8), a2 = ubifs_align(dlen2, 8), ai = ubifs_align(ilen, 8);
  int len = a1 + a2 + ai + UBIFS_INO_NODE_SZ + (move ? ubifs_align(UBIFS_INO_NODE_SZ, 8) : 0);
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(len), GFP_NOFS));
  if (!buf) return -ENOMEM;
  int err = make_reservation(c, BASEHD, len);
  if (err) {
    kfree(buf);
    return err;
  }
  ubifs_key new_key = dent_key(c, new_dir->i_ino, new_nm);
  ubifs_key old_key = dent_key(c, old_dir->i_ino, old_nm);
  u8* p = buf;
  fill_dent(c, p, new_key, old_inode->i_ino, get_dent_type(old_inode->i_mode), new_nm);
  ubifs_prep_grp_node(c, p, dlen1, 0);
  p += a1;
  fill_dent(c, p, old_key, 0, 0, old_nm);
  ubifs_prep_grp_node(c, p, dlen2, 0);
  p += a2;
  int new_ino_offs = 0, old_dir_offs, new_dir_offs = 0;
  if (new_inode) {
    new_ino_offs = static_cast<int>(p - buf);
    pack_inode(c, p, new_inode, 0);
    p += ai;
  }
  old_dir_offs = static_cast<int>(p - buf);
  pack_inode(c, p, old_dir, !move);
  if (move) {
    p += UBIFS_INO_NODE_SZ;
    new_dir_offs = static_cast<int>(p - buf);
    pack_inode(c, p, new_dir, 1);
  }
  if (last_reference) {
    err = ubifs_add_orphan(c, new_inode->i_ino);
    if (err) {
      release_head(c, BASEHD);
      finish_reservation(c);
      kfree(buf);
      return err;
    }
    ubifs_inode_of(new_inode)->del_cmt_no = c->cmt_no;
  }
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (!err && !sync) {
    record_ino(c, BASEHD, new_dir->i_ino);
    record_ino(c, BASEHD, old_dir->i_ino);
    if (new_inode) record_ino(c, BASEHD, new_inode->i_ino);
  }
  release_head(c, BASEHD);
  kfree(buf);
  if (err) goto out_ro;
  err = ubifs_tnc_add_nm(c, &new_key, lnum, offs, dlen1, new_nm->name, static_cast<int>(new_nm->len));
  if (!err) err = ubifs_add_dirt(c, lnum, dlen2);
  if (!err) err = ubifs_tnc_remove_nm(c, &old_key, old_nm->name, static_cast<int>(old_nm->len));
  if (!err && new_inode) {
    ubifs_key k = ino_key(new_inode->i_ino);
    err = ubifs_tnc_add(c, &k, lnum, offs + new_ino_offs, ilen);
  }
  if (!err) {
    ubifs_key k = ino_key(old_dir->i_ino);
    err = ubifs_tnc_add(c, &k, lnum, offs + old_dir_offs, UBIFS_INO_NODE_SZ);
  }
  if (!err && move) {
    ubifs_key k = ino_key(new_dir->i_ino);
    err = ubifs_tnc_add(c, &k, lnum, offs + new_dir_offs, UBIFS_INO_NODE_SZ);
  }
  if (err) goto out_ro;
  finish_reservation(c);
  if (new_inode) mark_clean(c, new_inode);
  mark_clean(c, old_dir);
  if (move) mark_clean(c, new_dir);
  return 0;
out_ro:
  ubifs_ro_mode(c, err);
  if (last_reference) ubifs_delete_orphan(c, new_inode->i_ino);
  finish_reservation(c);
  return err;
}

namespace {

// Cuts the data node holding the new end of a truncated file to the bytes
// before it; *cut set when dn now holds the shortened node.
int cut_last_block(ubifs_info* c, const inode* i, s64 new_size, u8* dn, bool* cut) {
  *cut = false;
  u32 block = static_cast<u32>(new_size >> UBIFS_BLOCK_SHIFT);
  int keep = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
  ubifs_key key = data_key(i->i_ino, block);
  int err = ubifs_tnc_lookup(c, &key, dn);
  if (err == -ENOENT) return 0;
  if (err) return err;
  int size = static_cast<int>(get_le32(dn, DATA_SIZE));
  if (size <= keep) return 0;
  int compr = get_le16(dn, DATA_COMPR_TYPE);
  if (compr == UBIFS_COMPR_NONE) {
    put_le32(dn, DATA_SIZE, static_cast<u32>(keep));
    put_le32(dn, CH_LEN, static_cast<u32>(UBIFS_DATA_NODE_SZ + keep));
    *cut = true;
    return 0;
  }
  int dlen = static_cast<int>(node_len(dn)) - UBIFS_DATA_NODE_SZ;
  int out_len = size * 2;
  auto* plain = static_cast<u8*>(kmalloc(static_cast<size_t>(out_len), GFP_NOFS));
  if (!plain) return -ENOMEM;
  err = ubifs_decompress(dn + UBIFS_DATA_NODE_SZ, dlen, plain, &out_len, compr);
  if (!err) {
    int clen = WORST_DATA_NODE - UBIFS_DATA_NODE_SZ;
    ubifs_compress(plain, keep, dn + UBIFS_DATA_NODE_SZ, &clen, &compr);
    ubifs_assert(clen <= UBIFS_BLOCK_SIZE);
    put_le32(dn, DATA_SIZE, static_cast<u32>(keep));
    put_le16(dn, DATA_COMPR_TYPE, static_cast<u16>(compr));
    put_le32(dn, CH_LEN, static_cast<u32>(UBIFS_DATA_NODE_SZ + clen));
    *cut = true;
  }
  kfree(plain);
  return err;
}

}  // namespace

int ubifs_jnl_truncate(ubifs_info* c, const inode* i, s64 old_size, s64 new_size) {
  ubifs_assert(S_ISREG(i->i_mode));
  constexpr int HEAD = UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
  auto* buf = static_cast<u8*>(kzalloc(HEAD + WORST_DATA_NODE, GFP_NOFS));
  if (!buf) return -ENOMEM;
  u8* trun = buf + UBIFS_INO_NODE_SZ;
  u8* dn = buf + HEAD;
  bool cut = false;
  int err = 0;
  if (new_size & (UBIFS_BLOCK_SIZE - 1)) err = cut_last_block(c, i, new_size, dn, &cut);
  if (err) {
    kfree(buf);
    return err;
  }
  int dlen = cut ? static_cast<int>(node_len(dn)) : 0;
  int len = HEAD + dlen;
  err = make_reservation(c, BASEHD, len);
  if (err) {
    kfree(buf);
    return err;
  }
  pack_inode(c, buf, i, 0);
  trun[CH_NODE_TYPE] = UBIFS_TRUN_NODE;
  put_le32(trun, TRUN_INUM, i->i_ino);
  put_le64(trun, TRUN_OLD_SIZE, static_cast<u64>(old_size));
  put_le64(trun, TRUN_NEW_SIZE, static_cast<u64>(new_size));
  ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, !cut);
  if (cut) ubifs_prep_grp_node(c, dn, dlen, 1);
  bool sync = is_sync(i);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (!err && !sync) record_ino(c, BASEHD, i->i_ino);
  release_head(c, BASEHD);
  if (err) goto out_ro;
  if (cut) {
    ubifs_key k = data_key(i->i_ino, static_cast<u32>(new_size >> UBIFS_BLOCK_SHIFT));
    err = ubifs_tnc_add(c, &k, lnum, offs + HEAD, dlen);
  }
  if (!err) {
    ubifs_key k = ino_key(i->i_ino);
    err = ubifs_tnc_add(c, &k, lnum, offs, UBIFS_INO_NODE_SZ);
  }
  if (!err) err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
  if (!err) {
    u32 first = static_cast<u32>((new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    u32 last = static_cast<u32>(old_size >> UBIFS_BLOCK_SHIFT);
    if (!(old_size & (UBIFS_BLOCK_SIZE - 1)) && last) last--;
    if (old_size && first <= last) {
      ubifs_key from = data_key(i->i_ino, first), to = data_key(i->i_ino, last);
      err = ubifs_tnc_remove_range(c, &from, &to);
    }
  }
  if (err) goto out_ro;
  finish_reservation(c);
  kfree(buf);
  mark_clean(c, i);
  return 0;
out_ro:
  kfree(buf);
  ubifs_ro_mode(c, err);
  finish_reservation(c);
  return err;
}

int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const hashed_name* nm) {
  ubifs_assert(i->i_nlink == 0);
  bool sync = is_dirsync(host);
  int xlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
  int aligned_xlen = ubifs_align(xlen, 8);
  int hlen = ino_len(host, false);
  int len = aligned_xlen + UBIFS_INO_NODE_SZ + hlen;
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(len), GFP_NOFS));
  if (!buf) return -ENOMEM;
  int err = make_reservation(c, BASEHD, len);
  if (err) {
    kfree(buf);
    return err;
  }
  ubifs_key key = dent_key(c, host->i_ino, nm, UBIFS_XENT_KEY);
  fill_dent(c, buf, key, 0, get_dent_type(i->i_mode), nm);
  ubifs_prep_grp_node(c, buf, xlen, 0);
  pack_inode(c, buf + aligned_xlen, i, 0);
  pack_inode(c, buf + aligned_xlen + UBIFS_INO_NODE_SZ, host, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (!err && !sync) record_ino(c, BASEHD, host->i_ino);
  release_head(c, BASEHD);
  kfree(buf);
  if (!err) err = ubifs_tnc_remove_nm(c, &key, nm->name, static_cast<int>(nm->len));
  if (!err) err = ubifs_add_dirt(c, lnum, xlen);
  if (!err) {
    // The attribute's inode goes with every key it has.
    ubifs_key lo = make_key(i->i_ino, 0, 0), hi = make_key(i->i_ino, 7, UBIFS_S_KEY_BLOCK_MASK);
    err = ubifs_tnc_remove_range(c, &lo, &hi);
  }
  if (!err) err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
  if (!err) {
    ubifs_key hk = ino_key(host->i_ino);
    err = ubifs_tnc_add(c, &hk, lnum, offs + aligned_xlen + UBIFS_INO_NODE_SZ, hlen);
  }
  if (err) ubifs_ro_mode(c, err);
  finish_reservation(c);
  if (!err) mark_clean(c, host);
  return err;
}

int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host) {
  ubifs_assert(host->i_nlink > 0 && i->i_nlink > 0);
  bool sync = is_dirsync(host);
  int hlen = ino_len(host, false), aligned_hlen = ubifs_align(hlen, 8);
  int ilen = ino_len(i, false);
  int len = aligned_hlen + ubifs_align(ilen, 8);
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(len), GFP_NOFS));
  if (!buf) return -ENOMEM;
  int err = make_reservation(c, BASEHD, len);
  if (err) {
    kfree(buf);
    return err;
  }
  pack_inode(c, buf, host, 0);
  pack_inode(c, buf + aligned_hlen, i, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (!err && !sync) {
    record_ino(c, BASEHD, host->i_ino);
    record_ino(c, BASEHD, i->i_ino);
  }
  release_head(c, BASEHD);
  kfree(buf);
  if (!err) {
    ubifs_key hk = ino_key(host->i_ino);
    err = ubifs_tnc_add(c, &hk, lnum, offs, hlen);
  }
  if (!err) {
    ubifs_key ik = ino_key(i->i_ino);
    err = ubifs_tnc_add(c, &ik, lnum, offs + aligned_hlen, ilen);
  }
  if (err) ubifs_ro_mode(c, err);
  finish_reservation(c);
  if (!err) mark_clean(c, host);
  return err;
}

}  // namespace zelvo
