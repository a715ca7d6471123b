// Writing to the flash: node preparation and padding, the LEB wrappers,
// write-buffers and the master node, on a mkfs.ubifs volume attached over
// the simulated NAND. The volume is mounted read-only and its mount record
// is opened for writing for the length of a test.
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {

namespace {

// A mounted volume whose mount record accepts writes until destroyed.
struct writable {
  ktest::ubifs_volume vol;
  vfsmount* mnt = nullptr;
  ubifs_info* c = nullptr;
  explicit writable(const char* compr = "none") : vol(compr) {
    if (!vol.ready()) return;
    mnt = vol.mount(MS_RDONLY);
    if (IS_ERR(mnt)) {
      mnt = nullptr;
      return;
    }
    c = ubifs_of(mnt->mnt_sb);
    c->ro_mount = 0;
  }
  ~writable() { unmount(); }
  void unmount() {
    if (!mnt) return;
    c->ro_mount = 1;
    mntput(mnt);
    mnt = nullptr;
    c = nullptr;
  }
  // The n-th unmapped LEB of the main area, counted from its end.
  int free_leb(int n) {
    for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--)
      if (ubifs_is_mapped(c, lnum) == 0 && n-- == 0) return lnum;
    return -1;
  }
};

// A data node of len bytes (48 + stored data) for block blk of inode 99.
void make_data_node(ubifs_info* c, u8* buf, int len, u32 blk) {
  memset(buf, 0, static_cast<size_t>(len));
  buf[CH_NODE_TYPE] = UBIFS_DATA_NODE;
  key_write(buf + DATA_KEY, data_key(99, blk));
  put_le32(buf, DATA_SIZE, static_cast<u32>(len - UBIFS_DATA_NODE_SZ));
  for (int i = UBIFS_DATA_NODE_SZ; i < len; i++) buf[i] = static_cast<u8>(i * 7 + blk);
  ubifs_prepare_node(c, buf, len, 0);
}

ubifs_info* bare_info(int min_io_size) {
  auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  if (!c) return nullptr;
  c->min_io_size = min_io_size;
  spin_lock_init(&c->cnt_lock);
  return c;
}

}  // namespace

KTEST(ubifs_write, padding_fills_a_gap_with_bytes_or_a_padding_node) {
  struct {
    int pad;
    bool node;
  } cases[] = {{8, false}, {24, false}, {32, true}, {40, true}, {2000, true}};
  u8 buf[2100];
  for (const auto& t : cases) {
    memset(buf, 0x55, sizeof(buf));
    ubifs_pad(nullptr, buf, t.pad);
    KEXPECT_EQ(buf[t.pad], 0x55);  // nothing beyond the gap
    if (!t.node) {
      bool all_ce = true;
      for (int i = 0; i < t.pad; i++) all_ce &= buf[i] == UBIFS_PADDING_BYTE;
      KEXPECT(all_ce);
      continue;
    }
    KEXPECT_EQ(get_le32(buf, CH_MAGIC), UBIFS_NODE_MAGIC);
    KEXPECT_EQ(node_type(buf), UBIFS_PAD_NODE);
    KEXPECT_EQ(node_len(buf), static_cast<u32>(UBIFS_PAD_NODE_SZ));
    KEXPECT_EQ(node_sqnum(buf), 0u);
    KEXPECT_EQ(get_le32(buf, PAD_LEN), static_cast<u32>(t.pad - UBIFS_PAD_NODE_SZ));
    KEXPECT_EQ(get_le32(buf, CH_CRC), ubifs_node_crc(buf, UBIFS_PAD_NODE_SZ));
    bool zeros = true;
    for (int i = UBIFS_PAD_NODE_SZ; i < t.pad; i++) zeros &= buf[i] == 0;
    KEXPECT(zeros);
  }
}

KTEST(ubifs_write, prepared_nodes_take_sequence_numbers_and_pad_to_the_io_unit) {
  ubifs_info* c = bare_info(512);
  KASSERT(c != nullptr);
  c->max_sqnum = 41;
  u8 node[1024];
  memset(node, 0x55, sizeof(node));
  node[CH_NODE_TYPE] = UBIFS_TRUN_NODE;
  ubifs_prepare_node(c, node, 57, 1);  // 57 bytes: 7 alignment bytes, then the pad
  KEXPECT_EQ(node_sqnum(node), 42u);
  KEXPECT_EQ(c->max_sqnum, 42u);
  KEXPECT_EQ(node[CH_GROUP_TYPE], UBIFS_NO_NODE_GROUP);
  KEXPECT_EQ(get_le32(node, CH_CRC), ubifs_node_crc(node, 57));
  KEXPECT_EQ(node_type(node + 64), UBIFS_PAD_NODE);
  KEXPECT_EQ(get_le32(node + 64, PAD_LEN), static_cast<u32>(512 - 64 - UBIFS_PAD_NODE_SZ));
  KEXPECT_EQ(node[512], 0x55);

  // Members of a group: all but the last say so.
  ubifs_prep_grp_node(c, node, 56, 0);
  KEXPECT_EQ(node[CH_GROUP_TYPE], UBIFS_IN_NODE_GROUP);
  ubifs_prep_grp_node(c, node, 56, 1);
  KEXPECT_EQ(node[CH_GROUP_TYPE], UBIFS_LAST_OF_NODE_GROUP);
  KEXPECT_EQ(node_sqnum(node), 44u);

  // Near the end of the numbers: a warning, then read-only; the number is
  // handed out either way.
  c->max_sqnum = SQNUM_WARN_WATERMARK - 1;
  KEXPECT_EQ(ubifs_next_sqnum(c), SQNUM_WARN_WATERMARK);
  KEXPECT(!c->ro_error);
  c->max_sqnum = SQNUM_WATERMARK - 1;
  KEXPECT_EQ(ubifs_next_sqnum(c), SQNUM_WATERMARK);
  KEXPECT(c->ro_error);
  kfree(c);
}

namespace {

void write_node_and_wrappers() {
  writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int lnum = w.free_leb(0), other = w.free_leb(1);
  KASSERT(lnum > 0 && other > 0);

  // A node written by itself goes out padded to the I/O unit and reads back.
  u8* node = static_cast<u8*>(kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL));
  KASSERT(node != nullptr);
  make_data_node(c, node, 300, 5);
  KEXPECT_EQ(ubifs_write_node(c, node, 300, lnum, c->min_io_size), 0);
  u8 back[300];
  KEXPECT_EQ(ubifs_read_node(c, back, UBIFS_DATA_NODE, 300, lnum, c->min_io_size), 0);
  KEXPECT_EQ(memcmp(back, node, 300), 0);
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, c->min_io_size, c->sbuf, 0);
  KASSERT(!IS_ERR(sleb));
  KEXPECT_EQ(sleb->nodes_cnt, 1);
  KEXPECT_EQ(sleb->endpt, 2 * c->min_io_size);
  ubifs_scan_destroy(sleb);

  // Changing, unmapping and mapping.
  memset(node, 0xA5, static_cast<size_t>(c->min_io_size));
  KEXPECT_EQ(ubifs_leb_change(c, lnum, node, c->min_io_size), 0);
  KEXPECT_EQ(ubifs_leb_read(c, lnum, back, 0, 8, 0), 0);
  KEXPECT_EQ(back[7], 0xA5);
  KEXPECT_EQ(ubifs_leb_unmap(c, lnum), 0);
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
  KEXPECT_EQ(ubifs_leb_map(c, lnum), 0);
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 1);
  KEXPECT_EQ(ubifs_leb_read(c, lnum, back, 0, 8, 0), 0);
  KEXPECT_EQ(back[0], 0xFF);

  // Once read-only after an error, nothing more reaches the flash.
  ubifs_ro_mode(c, -EIO);
  KEXPECT(c->ro_error && !c->no_chk_data_crc);
  KEXPECT_EQ(ubifs_leb_write(c, other, node, 0, c->min_io_size), -EROFS);
  KEXPECT_EQ(ubifs_leb_change(c, other, node, c->min_io_size), -EROFS);
  KEXPECT_EQ(ubifs_leb_map(c, other), -EROFS);
  KEXPECT_EQ(ubifs_leb_unmap(c, lnum), -EROFS);
  KEXPECT_EQ(ubifs_write_node(c, node, 300, other, 0), -EROFS);
  KEXPECT_EQ(ubifs_write_master(c), -EROFS);
  KEXPECT_EQ(ubifs_is_mapped(c, other), 0);
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 1);
  kfree(node);
}

// What the write-buffer reported after its flash writes.
struct sync_calls {
  int count, lnum, free, pad;
} calls;
int note_sync(ubifs_info*, int lnum, int free, int pad) {
  calls = {calls.count + 1, lnum, free, pad};
  return 0;
}

void write_buffer_units() {
  writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int lnum = w.free_leb(0), other = w.free_leb(1);
  KASSERT(lnum > 0 && other > 0);
  // Units of two pages: the buffer also meets unit boundaries that are
  // not I/O-unit boundaries.
  int saved_mws = c->max_write_size, saved_start = c->leb_start;
  c->max_write_size = 2 * c->min_io_size;
  int unit = c->max_write_size, page = c->min_io_size;
  c->leb_start = page;
  auto* wbuf = static_cast<ubifs_wbuf*>(kzalloc(sizeof(ubifs_wbuf), GFP_KERNEL));
  KASSERT(wbuf != nullptr);
  KEXPECT_EQ(ubifs_wbuf_init(c, wbuf), 0);
  c->leb_start = saved_start;
  // A LEB starting a page into a unit leaves a page in its first unit.
  KEXPECT_EQ(wbuf->size, page);
  wbuf->sync_callback = note_sync;
  calls = {};
  u8* node = static_cast<u8*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
  KASSERT(node != nullptr);

  mutex_lock(&wbuf->io_mutex);
  KEXPECT_EQ(ubifs_wbuf_seek_nolock(wbuf, lnum, page), 0);
  KEXPECT_EQ(wbuf->size, page);  // up to the next unit boundary

  make_data_node(c, node, 1000, 0);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, 1000), 0);
  KEXPECT_EQ(wbuf->used, 1000);
  KEXPECT(hrtimer_active(&wbuf->timer));
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);  // still all in memory
  KEXPECT_EQ(calls.count, 1);
  KEXPECT_EQ(calls.free, c->leb_size - page - 1000);

  // Crossing the buffer's end: the first unit is written, the tail kept.
  make_data_node(c, node, UBIFS_MAX_DATA_NODE_SZ, 1);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, UBIFS_MAX_DATA_NODE_SZ), 0);
  int tail = 1000 + UBIFS_MAX_DATA_NODE_SZ - page;
  KEXPECT_EQ(wbuf->offs, unit);
  KEXPECT_EQ(wbuf->used, tail);
  KEXPECT_EQ(wbuf->avail, unit - tail);
  u8* back = static_cast<u8*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
  KASSERT(back != nullptr);
  KEXPECT_EQ(ubifs_read_node_wbuf(wbuf, back, UBIFS_DATA_NODE, UBIFS_MAX_DATA_NODE_SZ, lnum, page + 1000), 0);
  KEXPECT_EQ(memcmp(back, node, UBIFS_MAX_DATA_NODE_SZ), 0);

  // Exactly filling what is left writes the unit at once.
  int fill = unit - tail;
  make_data_node(c, node, fill, 2);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, fill), 0);
  KEXPECT_EQ(wbuf->offs, 2 * unit);
  KEXPECT_EQ(wbuf->used, 0);
  KEXPECT_EQ(wbuf->avail, unit);
  KEXPECT(!hrtimer_active(&wbuf->timer));

  // A node longer than a unit from an empty buffer: whole units go
  // straight to the flash.
  make_data_node(c, node, UBIFS_MAX_DATA_NODE_SZ, 3);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, UBIFS_MAX_DATA_NODE_SZ), 0);
  KEXPECT_EQ(wbuf->offs, 3 * unit);
  KEXPECT_EQ(wbuf->used, UBIFS_MAX_DATA_NODE_SZ - unit);

  // Syncing pads to the I/O unit; the buffer then reaches the next unit
  // boundary only.
  int used = wbuf->used;
  KEXPECT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
  KEXPECT_EQ(wbuf->offs, 3 * unit + page);
  KEXPECT_EQ(wbuf->size, unit - page);
  KEXPECT(!hrtimer_active(&wbuf->timer));
  KEXPECT_EQ(calls.lnum, lnum);
  KEXPECT_EQ(calls.free, c->leb_size - wbuf->offs);
  KEXPECT_EQ(calls.pad, page - used);
  KEXPECT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);  // nothing left: no write
  KEXPECT_EQ(calls.count, 5);

  // What went to the flash scans as the four nodes, in place.
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, page, c->sbuf, 0);
  KASSERT(!IS_ERR(sleb));
  KEXPECT_EQ(sleb->nodes_cnt, 4);
  int expect_offs[] = {page, page + 1000, page + 1000 + UBIFS_MAX_DATA_NODE_SZ, 2 * unit};
  int i = 0;
  for (list_head* pos = sleb->nodes.next; pos != &sleb->nodes; pos = pos->next) {
    auto* snod = list_entry(pos, ubifs_scan_node, list);
    if (i < 4) KEXPECT_EQ(snod->offs, expect_offs[i]);
    KEXPECT_EQ(key_block(snod->key), static_cast<u32>(i));
    i++;
  }
  ubifs_scan_destroy(sleb);

  // More than the LEB has left.
  KEXPECT_EQ(ubifs_wbuf_seek_nolock(wbuf, other, c->leb_size - page), 0);
  KEXPECT_EQ(wbuf->size, page);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, UBIFS_MAX_DATA_NODE_SZ), -ENOSPC);
  KEXPECT_EQ(wbuf->used, 0);
  mutex_unlock(&wbuf->io_mutex);

  ubifs_wbuf_release(wbuf);
  kfree(wbuf);
  kfree(node);
  kfree(back);
  c->max_write_size = saved_mws;
}

// The journal heads' timers and the background flush.
void timers_and_background_flush() {
  writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int base_leb = w.free_leb(0), data_leb = w.free_leb(1);
  KASSERT(base_leb > 0 && data_leb > 0);
  ubifs_wbuf* base = &c->jheads[BASEHD].wbuf;
  ubifs_wbuf* data = &c->jheads[DATAHD].wbuf;
  KEXPECT(c->jheads[GCHD].wbuf.no_timer && !base->no_timer);
  u8 node[200];
  ubifs_wbuf* both[] = {base, data};
  for (ubifs_wbuf* wbuf : both) {
    mutex_lock(&wbuf->io_mutex);
    KEXPECT_EQ(ubifs_wbuf_seek_nolock(wbuf, wbuf == base ? base_leb : data_leb, 0), 0);
    make_data_node(c, node, sizeof(node), 0);
    KEXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node, sizeof(node)), 0);
    ubifs_wbuf_add_ino_nolock(wbuf, 99);
    mutex_unlock(&wbuf->io_mutex);
    // Armed for 3 seconds, with 2 more of slack.
    KEXPECT(hrtimer_active(&wbuf->timer));
    s64 slack = ktime_to_ns(hrtimer_get_expires(&wbuf->timer)) -
                ktime_to_ns(hrtimer_get_softexpires(&wbuf->timer));
    KEXPECT_EQ(slack, 2 * NSEC_PER_SEC);
    // Let it expire now.
    hrtimer_cancel(&wbuf->timer);
    wbuf->timer.function(&wbuf->timer);
    KEXPECT(wbuf->need_sync);
  }
  KEXPECT(c->need_wbuf_sync);
  KEXPECT(wbuf_has_ino(data, 99) && !wbuf_has_ino(data, 98));

  // A buffer whose mutex is held is left to its holder.
  mutex_lock(&data->io_mutex);
  KEXPECT_EQ(ubifs_bg_wbufs_sync(c), 0);
  mutex_unlock(&data->io_mutex);
  KEXPECT(!c->need_wbuf_sync);
  KEXPECT_EQ(base->used, 0);
  KEXPECT_EQ(base->offs, c->min_io_size);
  KEXPECT(base->used == 0 && !base->need_sync);
  KEXPECT_EQ(data->used, static_cast<int>(sizeof(node)));
  KEXPECT(data->need_sync);
  u8 back[200];
  KEXPECT_EQ(ubifs_read_node(c, back, UBIFS_DATA_NODE, sizeof(node), base_leb, 0), 0);

  // fsync of the inode writes the buffers that hold its data.
  inode fake = {};
  fake.i_ino = 98;
  KEXPECT_EQ(ubifs_sync_wbufs_by_inode(c, &fake), 0);
  KEXPECT_EQ(data->used, static_cast<int>(sizeof(node)));
  fake.i_ino = 99;
  KEXPECT_EQ(ubifs_sync_wbufs_by_inode(c, &fake), 0);
  KEXPECT_EQ(data->used, 0);
  KEXPECT(!wbuf_has_ino(data, 99));
  KEXPECT_EQ(ubifs_read_node(c, back, UBIFS_DATA_NODE, sizeof(node), data_leb, 0), 0);

  // After an error the flush gives up and stops the timers.
  mutex_lock(&data->io_mutex);
  KEXPECT_EQ(ubifs_wbuf_write_nolock(data, node, sizeof(node)), 0);
  mutex_unlock(&data->io_mutex);
  ubifs_ro_mode(c, -EIO);
  c->need_wbuf_sync = 1;
  KEXPECT_EQ(ubifs_bg_wbufs_sync(c), -EROFS);
  KEXPECT(!hrtimer_active(&data->timer));
}

// The master node goes to both LEBs, the next mount reads it, and a full
// LEB starts again at offset 0.
void master_node_rewrites() {
  writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  int first = c->mst_offs;
  c->highest_inum = 1234;
  KEXPECT_EQ(ubifs_write_master(c), 0);
  KEXPECT_EQ(c->mst_offs, first + c->mst_node_alsz);
  u64 sqnum = c->max_sqnum;
  w.unmount();

  vfsmount* mnt = w.vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  c = ubifs_of(mnt->mnt_sb);
  KEXPECT_EQ(c->mst_offs, first + c->mst_node_alsz);
  KEXPECT_EQ(c->highest_inum, 1234u);
  KEXPECT(c->max_sqnum >= sqnum - 1);
  c->ro_mount = 0;
  c->mst_offs = c->leb_size - c->mst_node_alsz;
  KEXPECT_EQ(ubifs_write_master(c), 0);
  KEXPECT_EQ(c->mst_offs, 0);
  c->ro_mount = 1;
  mntput(mnt);

  mnt = w.vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  c = ubifs_of(mnt->mnt_sb);
  KEXPECT_EQ(c->mst_offs, 0);
  ubifs_scan_leb* sleb = ubifs_scan(c, UBIFS_MST_LNUM + 1, 0, c->sbuf, 0);
  KASSERT(!IS_ERR(sleb));
  KEXPECT_EQ(sleb->nodes_cnt, 1);
  ubifs_scan_destroy(sleb);
  mntput(mnt);
}

// Inodes read from the image pack into the very nodes they were read
// from (apart from the header).
void inodes_pack_as_read() {
  writable w;
  KASSERT(w.c != nullptr);
  ubifs_info* c = w.c;
  u8* flash = static_cast<u8*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
  u8* packed = static_cast<u8*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
  KASSERT(flash && packed);
  int checked = 0, differ = 0, with_data = 0;
  for (u32 inum = UBIFS_ROOT_INO; inum < 600; inum++) {
    ubifs_key key = ino_key(inum);
    if (ubifs_tnc_lookup(c, &key, flash)) continue;
    inode* i = ubifs_iget(w.mnt->mnt_sb, inum);
    KASSERT(!IS_ERR(i));
    pack_inode(c, packed, i, 1);
    int len = static_cast<int>(node_len(flash));
    if (node_len(packed) != node_len(flash) || memcmp(packed + UBIFS_CH_SZ, flash + UBIFS_CH_SZ,
                                                      static_cast<size_t>(len - UBIFS_CH_SZ)))
      differ++;
    if (packed[CH_GROUP_TYPE] != UBIFS_LAST_OF_NODE_GROUP ||
        get_le32(packed, CH_CRC) != ubifs_node_crc(packed, static_cast<int>(node_len(packed))))
      differ++;
    with_data += len > UBIFS_INO_NODE_SZ;
    checked++;
    // Without links the node carries no data, but still says how much.
    if (len > UBIFS_INO_NODE_SZ) {
      u32 nlink = i->i_nlink;
      i->i_nlink = 0;
      pack_inode(c, packed, i, 0);
      i->i_nlink = nlink;
      KEXPECT_EQ(node_len(packed), static_cast<u32>(UBIFS_INO_NODE_SZ));
      KEXPECT_EQ(get_le32(packed, INO_DATA_LEN), static_cast<u32>(len - UBIFS_INO_NODE_SZ));
      KEXPECT_EQ(packed[CH_GROUP_TYPE], UBIFS_IN_NODE_GROUP);
    }
    iput(i);
  }
  KEXPECT(checked > 300);
  KEXPECT(with_data > 0);
  KEXPECT_EQ(differ, 0);
  kfree(flash);
  kfree(packed);
}

// The superblock rewritten in place mounts again.
void superblock_rewrite() {
  writable w;
  KASSERT(w.c != nullptr);
  void* sup = ubifs_read_sb_node(w.c);
  KASSERT(!IS_ERR(sup));
  u64 old_sqnum = node_sqnum(sup);
  KEXPECT_EQ(ubifs_write_sb_node(w.c, sup), 0);
  kfree(sup);
  w.unmount();
  vfsmount* mnt = w.vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  sup = ubifs_read_sb_node(ubifs_of(mnt->mnt_sb));
  KASSERT(!IS_ERR(sup));
  KEXPECT(node_sqnum(sup) > old_sqnum);
  kfree(sup);
  mntput(mnt);
}

}  // namespace

KTEST(ubifs_write, entry_types_from_file_modes) {
  struct {
    u16 mode;
    int type;
  } cases[] = {{S_IFREG | 0644, UBIFS_ITYPE_REG}, {S_IFDIR | 0755, UBIFS_ITYPE_DIR},
               {S_IFLNK | 0777, UBIFS_ITYPE_LNK}, {S_IFBLK, UBIFS_ITYPE_BLK},
               {S_IFCHR, UBIFS_ITYPE_CHR},        {S_IFIFO, UBIFS_ITYPE_FIFO},
               {S_IFSOCK, UBIFS_ITYPE_SOCK}};
  for (const auto& t : cases) KEXPECT_EQ(get_dent_type(t.mode), t.type);
}

KTEST(ubifs_write, inodes_pack_into_the_nodes_they_were_read_from) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { inodes_pack_as_read(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_write, superblock_replaced_and_mounted_again) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { superblock_rewrite(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_write, single_nodes_and_leb_wrappers_then_read_only) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { write_node_and_wrappers(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_write, write_buffer_fills_units_and_syncs_with_padding) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { write_buffer_units(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_write, timers_mark_buffers_for_the_background_flush) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { timers_and_background_flush(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_write, master_node_written_twice_and_mounted_again) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { master_node_rewrites(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
