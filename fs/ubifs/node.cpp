// Preparing nodes for the flash: sequence numbers, headers, CRCs and
// padding, inode nodes built from inodes, and writing a single node
// straight to a LEB.
#include <asm/traps.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

#include "ubifs.h"

namespace zelvo {

u64 ubifs_next_sqnum(ubifs_info* c) {
  spin_lock(&c->cnt_lock);
  u64 sqnum = ++c->max_sqnum;
  spin_unlock(&c->cnt_lock);
  if (sqnum >= SQNUM_WARN_WATERMARK) {
    // Past the watermark the master node would be refused at the next
    // mount: stop writing while that is still true of what is on flash.
    if (sqnum >= SQNUM_WATERMARK) {
      ubifs_err("sequence number overflow %llu, end of life", static_cast<unsigned long long>(sqnum));
      ubifs_ro_mode(c, -EINVAL);
    }
    ubifs_warn("running out of sequence numbers, end of life soon");
  }
  return sqnum;
}

namespace {

void fill_header(void* node, int len, u64 sqnum, int group_type) {
  u8* p = static_cast<u8*>(node);
  put_le32(p, CH_MAGIC, UBIFS_NODE_MAGIC);
  put_le64(p, CH_SQNUM, sqnum);
  put_le32(p, CH_LEN, static_cast<u32>(len));
  p[CH_GROUP_TYPE] = static_cast<u8>(group_type);
  p[22] = p[23] = 0;
  put_le32(p, CH_CRC, ubifs_node_crc(p, len));
}

}  // namespace

void ubifs_pad(const ubifs_info* c, void* buf, int pad) {
  (void)c;
  ubifs_assert(pad >= 0 && !(pad & 7));
  u8* p = static_cast<u8*>(buf);
  if (pad >= UBIFS_PAD_NODE_SZ) {
    // A padding node whose pad_len covers the zero bytes after it, so that
    // the scanner can step over the whole gap.
    int pad_len = pad - UBIFS_PAD_NODE_SZ;
    p[CH_NODE_TYPE] = UBIFS_PAD_NODE;
    put_le32(p, PAD_LEN, static_cast<u32>(pad_len));
    fill_header(p, UBIFS_PAD_NODE_SZ, 0, UBIFS_NO_NODE_GROUP);
    memset(p + UBIFS_PAD_NODE_SZ, 0, static_cast<size_t>(pad_len));
  } else if (pad > 0) {
    memset(p, UBIFS_PADDING_BYTE, static_cast<size_t>(pad));
  }
}

void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad) {
  ubifs_assert(len >= UBIFS_CH_SZ);
  fill_header(node, len, ubifs_next_sqnum(c), UBIFS_NO_NODE_GROUP);
  if (pad) {
    len = ubifs_align(len, 8);
    ubifs_pad(c, static_cast<u8*>(node) + len, ubifs_align(len, c->min_io_size) - len);
  }
}

void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last) {
  ubifs_assert(len >= UBIFS_CH_SZ);
  fill_header(node, len, ubifs_next_sqnum(c), last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP);
}

int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs) {
  int buf_len = ubifs_align(len, c->min_io_size);
  ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
  ubifs_assert(offs % c->min_io_size == 0 && offs < c->leb_size);
  ubifs_assert(!c->ro_media && !c->ro_mount);
  ubifs_assert(!c->space_fixup);
  if (c->ro_error) return -EROFS;
  if (lnum < 0 || lnum >= c->leb_cnt || offs < 0 || offs + buf_len > c->leb_size) return -EINVAL;
  ubifs_prepare_node(c, buf, len, 1);
  int err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
  if (err) ubifs_dump_node(c, buf);
  return err;
}

int get_dent_type(int mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return UBIFS_ITYPE_REG;
    case S_IFDIR:
      return UBIFS_ITYPE_DIR;
    case S_IFLNK:
      return UBIFS_ITYPE_LNK;
    case S_IFBLK:
      return UBIFS_ITYPE_BLK;
    case S_IFCHR:
      return UBIFS_ITYPE_CHR;
    case S_IFIFO:
      return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
      return UBIFS_ITYPE_SOCK;
    default:
      // Every inode the VFS hands over has one of the types above.
      BUG();
  }
  return 0;
}

namespace {

void put_time(void* ino, int sec_off, int nsec_off, const timespec& t) {
  put_le64(ino, sec_off, static_cast<u64>(static_cast<s64>(t.tv_sec)));
  put_le32(ino, nsec_off, static_cast<u32>(t.tv_nsec));
}

}  // namespace

void pack_inode(ubifs_info* c, void* ino, const inode* i, int last) {
  const ubifs_inode* ui = ubifs_inode_of(i);
  u8* p = static_cast<u8*>(ino);
  memset(p + UBIFS_CH_SZ, 0, UBIFS_INO_NODE_SZ - UBIFS_CH_SZ);
  p[CH_NODE_TYPE] = UBIFS_INO_NODE;
  key_write(p + INO_KEY, ino_key(i->i_ino));
  put_le64(p, INO_CREAT_SQNUM, ui->creat_sqnum);
  put_le64(p, INO_SIZE, static_cast<u64>(ui->ui_size));
  put_time(p, INO_ATIME_SEC, INO_ATIME_NSEC, i->i_atime);
  put_time(p, INO_CTIME_SEC, INO_CTIME_NSEC, i->i_ctime);
  put_time(p, INO_MTIME_SEC, INO_MTIME_NSEC, i->i_mtime);
  put_le32(p, INO_NLINK, i->i_nlink);
  put_le32(p, INO_UID, from_kuid(&init_user_ns, i->i_uid));
  put_le32(p, INO_GID, from_kgid(&init_user_ns, i->i_gid));
  put_le32(p, INO_MODE, i->i_mode);
  put_le32(p, INO_FLAGS, static_cast<u32>(ui->flags));
  put_le32(p, INO_DATA_LEN, static_cast<u32>(ui->data_len));
  put_le32(p, INO_XATTR_CNT, ui->xattr_cnt);
  put_le32(p, INO_XATTR_SIZE, ui->xattr_size);
  put_le32(p, INO_XATTR_NAMES, ui->xattr_names);
  put_le16(p, INO_COMPR_TYPE, static_cast<u16>(ui->compr_type));
  // A deleted inode keeps its data length but not the data.
  int data_len = i->i_nlink ? ui->data_len : 0;
  if (data_len) memcpy(p + INO_DATA, ui->data, static_cast<size_t>(data_len));
  ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

}  // namespace zelvo
