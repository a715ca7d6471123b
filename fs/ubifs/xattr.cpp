// Extended attributes of regular files and directories. Each attribute is
// an entry keyed by the host inode and the name's hash, naming an inode of
// its own whose inline data is the value. The host inode counts its
// attributes, the flash space they take and the length of their names, so
// that listing knows its size and the host's removal its cost.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// The inode never takes part in quota accounting.
constexpr u32 S_NOQUOTA = 0x20;

constexpr int XATTR_CREATE = 1;
constexpr int XATTR_REPLACE = 2;
constexpr int MAX_NAMES_LEN = 65536;
constexpr u32 MAX_XATTRS = 65535;

enum { USER_XATTR = 0, TRUSTED_XATTR = 1, SECURITY_XATTR = 2 };

int entry_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
int value_inode_size(int vlen) { return ubifs_align(UBIFS_INO_NODE_SZ + vlen + 1, 8); }

size_t name_len(const char* name) {
  size_t n = 0;
  while (name[n] && n <= UBIFS_MAX_NLEN) n++;
  return n;
}

bool has_prefix(const char* name, size_t len, const char* prefix, size_t* plen) {
  *plen = strlen(prefix);
  return len >= *plen && memcmp(name, prefix, *plen) == 0;
}

// The name space of name, or an error for a name no name space accepts.
int check_namespace(const char* name, size_t len) {
  if (len > UBIFS_MAX_NLEN) return -ENAMETOOLONG;
  static const struct {
    const char* prefix;
    int type;
  } spaces[] = {{"trusted.", TRUSTED_XATTR}, {"user.", USER_XATTR}, {"security.", SECURITY_XATTR}};
  for (const auto& s : spaces) {
    size_t plen;
    if (!has_prefix(name, len, s.prefix, &plen)) continue;
    return len == plen ? -EINVAL : s.type;
  }
  return -EOPNOTSUPP;
}

hashed_name make_hashed(const char* name, size_t len) { return hashed_name{0, static_cast<u32>(len), name}; }

ubifs_key xent_key(const ubifs_info* c, u32 host, const char* name, size_t len) {
  u32 hash = c->key_hash(name, static_cast<int>(len));
  ubifs_assert(!(hash & ~UBIFS_S_KEY_HASH_MASK));
  return make_key(host, UBIFS_XENT_KEY, hash);
}

inode* iget_xattr(ubifs_info* c, u32 inum) {
  inode* i = ubifs_iget(c->vfs_sb, inum);
  if (IS_ERR(i)) {
    ubifs_err("dead extended attribute entry, error %d", static_cast<int>(PTR_ERR(i)));
    return i;
  }
  if (ubifs_inode_of(i)->xattr) return i;
  ubifs_err("corrupt extended attribute entry");
  iput(i);
  return static_cast<inode*>(ERR_PTR(-EINVAL));
}

// Looks the entry of name up in host's attributes; 0, -ENODATA or an error.
int find_entry(ubifs_info* c, const inode* host, const char* name, size_t len, void* xent) {
  ubifs_key key = xent_key(c, host->i_ino, name, len);
  int err = ubifs_tnc_lookup_nm(c, &key, xent, name, static_cast<int>(len));
  return err == -ENOENT ? -ENODATA : err;
}

// Makes i the inode of an attribute whose value is a private copy of value.
int make_xattr_inode(inode* i, const void* value, size_t size) {
  ubifs_inode* ui = ubifs_inode_of(i);
  ui->data = kmalloc(size + 1, GFP_NOFS);
  if (!ui->data) return -ENOMEM;
  memcpy(ui->data, value, size);
  static_cast<char*>(ui->data)[size] = '\0';
  i->i_mapping->a_ops = &empty_aops;
  i->i_op = &empty_iops;
  i->i_fop = &empty_fops;
  i->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME | S_NOQUOTA;
  ui->xattr = 1;
  ui->flags |= UBIFS_XATTR_FL;
  ui->data_len = static_cast<int>(size);
  i->i_size = ui->ui_size = static_cast<s64>(size);
  return 0;
}

// Counter changes of one attribute's addition (sign 1) or removal (-1).
void count_xattr(ubifs_inode* host, int sign, int nlen, int vlen) {
  host->xattr_cnt += static_cast<u32>(sign);
  host->xattr_size += static_cast<u32>(sign * (entry_size(nlen) + value_inode_size(vlen)));
  host->xattr_names += static_cast<u32>(sign * nlen);
}

int create_xattr(ubifs_info* c, inode* host, const char* name, size_t nlen, const void* value, size_t size) {
  ubifs_inode* hui = ubifs_inode_of(host);
  if (hui->xattr_cnt >= MAX_XATTRS || hui->xattr_names + hui->xattr_cnt + nlen + 1 > MAX_NAMES_LEN) return -ENOSPC;
  ubifs_budget_req req = {};
  req.new_ino = 1;
  req.new_dent = 1;
  req.dirtied_ino = 1;
  req.new_ino_d = static_cast<unsigned>(ubifs_align(static_cast<int>(size), 8));
  req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(hui->data_len, 8));
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  inode* i = ubifs_new_inode(c, host, S_IFREG | 0777);
  if (IS_ERR(i)) {
    ubifs_release_budget(c, &req);
    return static_cast<int>(PTR_ERR(i));
  }
  err = make_xattr_inode(i, value, size);
  if (err) {
    ubifs_drop_new_inode(i);
    ubifs_release_budget(c, &req);
    return err;
  }
  int n = static_cast<int>(nlen), v = static_cast<int>(size);
  hashed_name nm = make_hashed(name, nlen);
  mutex_lock(&hui->ui_mutex);
  host->i_ctime = ubifs_current_time(host);
  count_xattr(hui, 1, n, v);
  err = ubifs_jnl_update(c, host, &nm, i, 0, 1);
  if (err) {
    count_xattr(hui, -1, n, v);
    mutex_unlock(&hui->ui_mutex);
    ubifs_drop_new_inode(i);
    ubifs_release_budget(c, &req);
    return err;
  }
  mutex_unlock(&hui->ui_mutex);
  ubifs_release_budget(c, &req);
  insert_inode_hash(i);
  iput(i);
  return 0;
}

int change_xattr(ubifs_info* c, inode* host, inode* i, const void* value, size_t size) {
  ubifs_inode* hui = ubifs_inode_of(host);
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_assert(ui->data_len == i->i_size);
  ubifs_budget_req req = {};
  req.dirtied_ino = 2;
  req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(static_cast<int>(size), 8) + ubifs_align(hui->data_len, 8));
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  void* copy = kmalloc(size + 1, GFP_NOFS);
  if (!copy) {
    ubifs_release_budget(c, &req);
    return -ENOMEM;
  }
  memcpy(copy, value, size);
  static_cast<char*>(copy)[size] = '\0';
  int old_len = ui->data_len;
  void* old_data = ui->data;
  ui->data = copy;
  ui->data_len = static_cast<int>(size);
  i->i_size = ui->ui_size = static_cast<s64>(size);
  u32 size_change = static_cast<u32>(value_inode_size(static_cast<int>(size)) - value_inode_size(old_len));
  mutex_lock(&hui->ui_mutex);
  host->i_ctime = ubifs_current_time(host);
  hui->xattr_size += size_change;
  // The attribute inode is written before the host, so that syncing the
  // host also syncs the value.
  err = ubifs_jnl_change_xattr(c, i, host);
  if (err) {
    // The flash keeps the old value: so does the cached inode, or the
    // host's counters would go wrong when the attribute is removed.
    hui->xattr_size -= size_change;
    ui->bad = 1;
    ui->data = old_data;
    ui->data_len = old_len;
    i->i_size = ui->ui_size = old_len;
    old_data = copy;
  }
  mutex_unlock(&hui->ui_mutex);
  kfree(old_data);
  ubifs_release_budget(c, &req);
  return err;
}

}  // namespace

int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
  inode* host = d->d_inode;
  ubifs_info* c = ubifs_of(host->i_sb);
  ubifs_assert(mutex_is_locked(&host->i_mutex));
  if (size > UBIFS_MAX_INO_DATA) return -ERANGE;
  size_t nlen = name_len(name);
  int err = check_namespace(name, nlen);
  if (err < 0) return err;
  void* xent = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
  if (!xent) return -ENOMEM;
  err = find_entry(c, host, name, nlen, xent);
  if (err == -ENODATA) {
    err = (flags & XATTR_REPLACE) ? -ENODATA : create_xattr(c, host, name, nlen, value, size);
  } else if (!err) {
    if (flags & XATTR_CREATE) {
      err = -EEXIST;
    } else {
      inode* i = iget_xattr(c, static_cast<u32>(get_le64(xent, DENT_INUM)));
      err = IS_ERR(i) ? static_cast<int>(PTR_ERR(i)) : change_xattr(c, host, i, value, size);
      if (!IS_ERR(i)) iput(i);
    }
  }
  kfree(xent);
  return err;
}

ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size) {
  inode* host = d->d_inode;
  ubifs_info* c = ubifs_of(host->i_sb);
  size_t nlen = name_len(name);
  int err = check_namespace(name, nlen);
  if (err < 0) return err;
  void* xent = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
  if (!xent) return -ENOMEM;
  err = find_entry(c, host, name, nlen, xent);
  ssize_t result = err;
  if (!err) {
    inode* i = iget_xattr(c, static_cast<u32>(get_le64(xent, DENT_INUM)));
    if (IS_ERR(i)) {
      result = PTR_ERR(i);
    } else {
      ubifs_inode* ui = ubifs_inode_of(i);
      ubifs_assert(i->i_size == ui->data_len);
      ubifs_assert(static_cast<s64>(ubifs_inode_of(host)->xattr_size) > ui->data_len);
      result = ui->data_len;
      if (buf && static_cast<size_t>(ui->data_len) > size) {
        ubifs_err("buffer size %zd, xattr len %d", static_cast<ssize_t>(size), ui->data_len);
        result = -ERANGE;
      } else if (buf) {
        memcpy(buf, ui->data, static_cast<size_t>(ui->data_len));
      }
      iput(i);
    }
  }
  kfree(xent);
  return result;
}

ssize_t ubifs_listxattr(dentry* d, char* buf, size_t size) {
  inode* host = d->d_inode;
  ubifs_info* c = ubifs_of(host->i_sb);
  ubifs_inode* hui = ubifs_inode_of(host);
  size_t needed = size_t{hui->xattr_names} + hui->xattr_cnt;
  if (!buf) return static_cast<ssize_t>(needed);
  if (needed > size) return -ERANGE;
  ubifs_key key = make_key(host->i_ino, UBIFS_XENT_KEY, 0);
  const char* prev_name = nullptr;
  int prev_len = 0;
  void* prev = nullptr;
  size_t written = 0;
  bool admin = capable(CAP_SYS_ADMIN);
  ssize_t err = 0;
  for (;;) {
    void* xent = ubifs_tnc_next_ent(c, &key, prev_name, prev_len);
    if (IS_ERR(xent)) {
      err = PTR_ERR(xent);
      break;
    }
    kfree(prev);
    prev = xent;
    int nlen = get_le16(xent, DENT_NLEN);
    const char* name = static_cast<const char*>(xent) + DENT_NAME;
    int type = check_namespace(name, static_cast<size_t>(nlen));
    if (type < 0) {
      kfree(prev);
      return type;
    }
    if (type != TRUSTED_XATTR || admin) {
      // More names than the host's counters announced mean a corrupt
      // host: stop rather than write beyond the buffer.
      if (written + static_cast<size_t>(nlen) + 1 > size) {
        kfree(prev);
        return -ERANGE;
      }
      memcpy(buf + written, name, static_cast<size_t>(nlen));
      buf[written + static_cast<size_t>(nlen)] = '\0';
      written += static_cast<size_t>(nlen) + 1;
    }
    key = key_read(static_cast<u8*>(xent) + DENT_KEY);
    prev_name = name;
    prev_len = nlen;
  }
  kfree(prev);
  if (err != -ENOENT) {
    ubifs_err("cannot find next direntry, error %d", static_cast<int>(err));
    return err;
  }
  ubifs_assert(written <= size);
  return static_cast<ssize_t>(written);
}

int ubifs_removexattr(dentry* d, const char* name) {
  inode* host = d->d_inode;
  ubifs_info* c = ubifs_of(host->i_sb);
  ubifs_inode* hui = ubifs_inode_of(host);
  ubifs_assert(mutex_is_locked(&host->i_mutex));
  size_t nlen = name_len(name);
  int err = check_namespace(name, nlen);
  if (err < 0) return err;
  void* xent = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
  if (!xent) return -ENOMEM;
  err = find_entry(c, host, name, nlen, xent);
  inode* i = nullptr;
  if (!err) {
    i = iget_xattr(c, static_cast<u32>(get_le64(xent, DENT_INUM)));
    if (IS_ERR(i)) {
      err = static_cast<int>(PTR_ERR(i));
      i = nullptr;
    }
  }
  kfree(xent);
  if (err) return err;
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_assert(i->i_nlink == 1);
  clear_nlink(i);
  ubifs_assert(ui->data_len == i->i_size);
  ubifs_budget_req req = {};
  req.dirtied_ino = 2;
  req.mod_dent = 1;
  req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(hui->data_len, 8));
  err = ubifs_budget_space(c, &req);
  if (err) {
    set_nlink(i, 1);
    iput(i);
    return err;
  }
  int n = static_cast<int>(nlen);
  hashed_name nm = make_hashed(name, nlen);
  mutex_lock(&hui->ui_mutex);
  host->i_ctime = ubifs_current_time(host);
  count_xattr(hui, -1, n, ui->data_len);
  err = ubifs_jnl_delete_xattr(c, host, i, &nm);
  if (err) {
    count_xattr(hui, 1, n, ui->data_len);
    ui->bad = 1;
    set_nlink(i, 1);
  }
  mutex_unlock(&hui->ui_mutex);
  ubifs_release_budget(c, &req);
  // With no links left, the last reference deletes the attribute inode.
  iput(i);
  return err;
}

}  // namespace zelvo
