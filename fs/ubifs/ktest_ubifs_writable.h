// Test support: a mkfs.ubifs volume mounted read-only whose mount record
// accepts writes for the life of the fixture, for tests of the code that
// writes to the flash beneath a mounted file system.
#pragma once

#include <zelvo/err.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo::ktest {

struct ubifs_writable {
  ubifs_volume vol;
  vfsmount* mnt = nullptr;
  ubifs_info* c = nullptr;
  explicit ubifs_writable(const char* compr = "none") : vol(compr) {
    if (!vol.ready()) return;
    mnt = vol.mount(MS_RDONLY);
    if (IS_ERR(mnt)) {
      mnt = nullptr;
      return;
    }
    c = ubifs_of(mnt->mnt_sb);
    c->ro_mount = 0;
  }
  ubifs_writable(const ubifs_writable&) = delete;
  ubifs_writable& operator=(const ubifs_writable&) = delete;
  ~ubifs_writable() {
    if (!mnt) return;
    c->ro_mount = 1;
    mntput(mnt);
  }
  // The n-th unmapped LEB of the main area, counted from its end.
  int free_leb(int n) {
    for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--)
      if (ubifs_is_mapped(c, lnum) == 0 && n-- == 0) return lnum;
    return -1;
  }
};

// A data node of len bytes (48 + stored data) for block blk of inode inum,
// prepared (sequence number, CRC) as a member of group_type.
inline void ubifs_make_data_node(ubifs_info* c, u8* buf, int len, u32 blk, u32 inum = 99,
                                 int group_type = UBIFS_NO_NODE_GROUP) {
  memset(buf, 0, static_cast<size_t>(len));
  buf[CH_NODE_TYPE] = UBIFS_DATA_NODE;
  key_write(buf + DATA_KEY, data_key(inum, blk));
  put_le32(buf, DATA_SIZE, static_cast<u32>(len - UBIFS_DATA_NODE_SZ));
  for (int i = UBIFS_DATA_NODE_SZ; i < len; i++) buf[i] = static_cast<u8>(i * 7 + blk);
  if (group_type == UBIFS_NO_NODE_GROUP)
    ubifs_prepare_node(c, buf, len, 0);
  else
    ubifs_prep_grp_node(c, buf, len, group_type == UBIFS_LAST_OF_NODE_GROUP);
}

// The first regular file of the root directory: its inode number and
// recorded size.
inline bool ubifs_first_root_file(ubifs_info* c, u32* inum, s64* size) {
  ubifs_key key = lowest_dent_key(UBIFS_ROOT_INO);
  const char* name = nullptr;
  int nlen = 0;
  void* prev = nullptr;
  bool found = false;
  for (;;) {
    void* dent = ubifs_tnc_next_ent(c, &key, name, nlen);
    if (IS_ERR(dent)) break;
    kfree(prev);
    prev = dent;
    if (static_cast<u8*>(dent)[DENT_TYPE] == UBIFS_ITYPE_REG) {
      *inum = static_cast<u32>(get_le64(dent, DENT_INUM));
      found = true;
      break;
    }
    nlen = get_le16(dent, DENT_NLEN);
    name = static_cast<const char*>(dent) + DENT_NAME;
    key = key_read(static_cast<u8*>(dent) + DENT_KEY);
  }
  kfree(prev);
  if (!found) return false;
  ubifs_key ikey = ino_key(*inum);
  void* ino = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
  bool ok = ubifs_tnc_lookup(c, &ikey, ino) == 0;
  if (ok) *size = static_cast<s64>(get_le64(ino, INO_SIZE));
  kfree(ino);
  return ok;
}

}  // namespace zelvo::ktest
