// UBIFS internals: the per-mount record, keys, node layouts and the
// operations the files of this directory share.
//
// Nodes are handled as byte buffers: every on-flash field is read and
// written through the little-endian accessors below at its fixed offset, so
// the layouts are the same in both builds.
#pragma once

#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/hrtimer.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/mutex.h>
#include <zelvo/rbtree.h>
#include <zelvo/wait.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct crypto_comp;
struct task_struct;
struct hashed_name;
struct dentry;
struct ubifs_debug_info;
struct ubifs_orphan;

// ---- On-flash constants -------------------------------------------------------

inline constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
inline constexpr u32 UBIFS_SUPER_MAGIC = 0x24051905;
inline constexpr int UBIFS_FORMAT_VERSION = 4;
inline constexpr int UBIFS_RO_COMPAT_VERSION = 0;
inline constexpr int UBIFS_MIN_FORMAT_VERSION = 3;

enum : int {
  UBIFS_INO_NODE = 0,
  UBIFS_DATA_NODE = 1,
  UBIFS_DENT_NODE = 2,
  UBIFS_XENT_NODE = 3,
  UBIFS_TRUN_NODE = 4,
  UBIFS_PAD_NODE = 5,
  UBIFS_SB_NODE = 6,
  UBIFS_MST_NODE = 7,
  UBIFS_REF_NODE = 8,
  UBIFS_IDX_NODE = 9,
  UBIFS_CS_NODE = 10,
  UBIFS_ORPH_NODE = 11,
  UBIFS_NODE_TYPES_CNT = 12,
};

enum : int { UBIFS_NO_NODE_GROUP = 0, UBIFS_IN_NODE_GROUP = 1, UBIFS_LAST_OF_NODE_GROUP = 2 };

enum : int { UBIFS_COMPR_NONE = 0, UBIFS_COMPR_LZO = 1, UBIFS_COMPR_ZLIB = 2, UBIFS_COMPR_TYPES_CNT = 3 };

enum : int { UBIFS_KEY_HASH_R5 = 0, UBIFS_KEY_HASH_TEST = 1 };

inline constexpr int UBIFS_CH_SZ = 24;
inline constexpr int UBIFS_INO_NODE_SZ = 160;
inline constexpr int UBIFS_DATA_NODE_SZ = 48;
inline constexpr int UBIFS_DENT_NODE_SZ = 56;
inline constexpr int UBIFS_TRUN_NODE_SZ = 56;
inline constexpr int UBIFS_PAD_NODE_SZ = 28;
inline constexpr int UBIFS_SB_NODE_SZ = 4096;
inline constexpr int UBIFS_MST_NODE_SZ = 512;
inline constexpr int UBIFS_REF_NODE_SZ = 64;
inline constexpr int UBIFS_IDX_NODE_SZ = 28;
inline constexpr int UBIFS_BRANCH_SZ = 12;
inline constexpr int UBIFS_CS_NODE_SZ = 32;
inline constexpr int UBIFS_ORPH_NODE_SZ = 32;
inline constexpr int UBIFS_KEY_LEN = 8;
inline constexpr int UBIFS_MAX_KEY_LEN = 16;

inline constexpr int UBIFS_BLOCK_SIZE = 4096;
inline constexpr int UBIFS_BLOCK_SHIFT = 12;
inline constexpr int UBIFS_MAX_NLEN = 255;
inline constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;
inline constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
inline constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
inline constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
inline constexpr int UBIFS_MIN_LEB_SZ = 15360;
inline constexpr int UBIFS_MIN_LEB_CNT = 17;
inline constexpr int UBIFS_MIN_LOG_LEBS = 2;
inline constexpr int UBIFS_MIN_LPT_LEBS = 2;
inline constexpr int UBIFS_MIN_ORPH_LEBS = 1;
inline constexpr int UBIFS_MIN_MAIN_LEBS = 9;
inline constexpr int UBIFS_MIN_BUD_LEBS = 3;
inline constexpr int UBIFS_MIN_FANOUT = 3;
inline constexpr int UBIFS_MAX_LEVELS = 512;
inline constexpr int UBIFS_SB_LNUM = 0;
inline constexpr int UBIFS_MST_LNUM = 1;
inline constexpr int UBIFS_LOG_LNUM = 3;
inline constexpr int UBIFS_MAX_NODE_TAIL = 56;  // the smallest node: a direntry
inline constexpr int UBIFS_MIN_COMPR_LEN = 128;
inline constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;
inline constexpr u8 UBIFS_PADDING_BYTE = 0xCE;
inline constexpr u64 SQNUM_WARN_WATERMARK = 0xFFFFFFFF00000000ull;
inline constexpr u64 SQNUM_WATERMARK = 0xFFFFFFFFFF000000ull;
inline constexpr u64 INUM_WATERMARK = 0xFFFFFF00ull;
inline constexpr int UBIFS_ROOT_INO = 1;
inline constexpr int UBIFS_FIRST_INO = 64;
inline constexpr int BOTTOM_UP_HEIGHT = 64;
inline constexpr int UBIFS_MAX_BULK_READ = 32;

// Journal heads.
enum : int { GCHD = 0, BASEHD = 1, DATAHD = 2 };

// Superblock flags.
inline constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
inline constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
// Master node flags.
inline constexpr u32 UBIFS_MST_DIRTY = 1;
inline constexpr u32 UBIFS_MST_NO_ORPHS = 2;
inline constexpr u32 UBIFS_MST_RCVRY = 4;
// Inode flags.
inline constexpr u32 UBIFS_COMPR_FL = 0x01;
inline constexpr u32 UBIFS_SYNC_FL = 0x02;
inline constexpr u32 UBIFS_IMMUTABLE_FL = 0x04;
inline constexpr u32 UBIFS_APPEND_FL = 0x08;
inline constexpr u32 UBIFS_DIRSYNC_FL = 0x10;
inline constexpr u32 UBIFS_XATTR_FL = 0x20;

// Entry types of direntry nodes.
enum : int {
  UBIFS_ITYPE_REG = 0,
  UBIFS_ITYPE_DIR = 1,
  UBIFS_ITYPE_LNK = 2,
  UBIFS_ITYPE_BLK = 3,
  UBIFS_ITYPE_CHR = 4,
  UBIFS_ITYPE_FIFO = 5,
  UBIFS_ITYPE_SOCK = 6,
  UBIFS_ITYPES_CNT = 7,
};

// ---- Little-endian field access --------------------------------------------------

inline u16 get_le16(const void* p, int off) {
  const u8* b = static_cast<const u8*>(p) + off;
  return static_cast<u16>(b[0] | b[1] << 8);
}
inline u32 get_le32(const void* p, int off) {
  const u8* b = static_cast<const u8*>(p) + off;
  return u32{b[0]} | u32{b[1]} << 8 | u32{b[2]} << 16 | u32{b[3]} << 24;
}
inline u64 get_le64(const void* p, int off) { return get_le32(p, off) | u64{get_le32(p, off + 4)} << 32; }
inline void put_le16(void* p, int off, u16 v) {
  u8* b = static_cast<u8*>(p) + off;
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(void* p, int off, u32 v) {
  u8* b = static_cast<u8*>(p) + off;
  for (int i = 0; i < 4; i++) b[i] = static_cast<u8>(v >> (8 * i));
}
inline void put_le64(void* p, int off, u64 v) {
  put_le32(p, off, static_cast<u32>(v));
  put_le32(p, off + 4, static_cast<u32>(v >> 32));
}

// n rounded up to a multiple of a.
inline int ubifs_align(int n, int a) { return (n + a - 1) / a * a; }

// Common header fields.
inline constexpr int CH_MAGIC = 0, CH_CRC = 4, CH_SQNUM = 8, CH_LEN = 16, CH_NODE_TYPE = 20, CH_GROUP_TYPE = 21;
inline u32 node_len(const void* n) { return get_le32(n, CH_LEN); }
inline int node_type(const void* n) { return static_cast<const u8*>(n)[CH_NODE_TYPE]; }
inline u64 node_sqnum(const void* n) { return get_le64(n, CH_SQNUM); }

// Inode node fields.
inline constexpr int INO_KEY = 24, INO_CREAT_SQNUM = 40, INO_SIZE = 48, INO_ATIME_SEC = 56, INO_CTIME_SEC = 64,
                     INO_MTIME_SEC = 72, INO_ATIME_NSEC = 80, INO_CTIME_NSEC = 84, INO_MTIME_NSEC = 88,
                     INO_NLINK = 92, INO_UID = 96, INO_GID = 100, INO_MODE = 104, INO_FLAGS = 108,
                     INO_DATA_LEN = 112, INO_XATTR_CNT = 116, INO_XATTR_SIZE = 120, INO_XATTR_NAMES = 128,
                     INO_COMPR_TYPE = 132, INO_DATA = 160;
// Direntry and xentry node fields.
inline constexpr int DENT_KEY = 24, DENT_INUM = 40, DENT_TYPE = 49, DENT_NLEN = 50, DENT_NAME = 56;
// Data node fields.
inline constexpr int DATA_KEY = 24, DATA_SIZE = 40, DATA_COMPR_TYPE = 44, DATA_DATA = 48;
// Truncation node fields.
inline constexpr int TRUN_INUM = 24, TRUN_OLD_SIZE = 40, TRUN_NEW_SIZE = 48;
// Padding node.
inline constexpr int PAD_LEN = 24;
// Superblock node fields.
inline constexpr int SB_KEY_HASH = 26, SB_KEY_FMT = 27, SB_FLAGS = 28, SB_MIN_IO_SIZE = 32, SB_LEB_SIZE = 36,
                     SB_LEB_CNT = 40, SB_MAX_LEB_CNT = 44, SB_MAX_BUD_BYTES = 48, SB_LOG_LEBS = 56,
                     SB_LPT_LEBS = 60, SB_ORPH_LEBS = 64, SB_JHEAD_CNT = 68, SB_FANOUT = 72, SB_LSAVE_CNT = 76,
                     SB_FMT_VERSION = 80, SB_DEFAULT_COMPR = 84, SB_RP_UID = 88, SB_RP_GID = 92, SB_RP_SIZE = 96,
                     SB_TIME_GRAN = 104, SB_UUID = 108, SB_RO_COMPAT_VERSION = 124;
// Master node fields.
inline constexpr int MST_HIGHEST_INUM = 24, MST_CMT_NO = 32, MST_FLAGS = 40, MST_LOG_LNUM = 44,
                     MST_ROOT_LNUM = 48, MST_ROOT_OFFS = 52, MST_ROOT_LEN = 56, MST_GC_LNUM = 60,
                     MST_IHEAD_LNUM = 64, MST_IHEAD_OFFS = 68, MST_INDEX_SIZE = 72, MST_TOTAL_FREE = 80,
                     MST_TOTAL_DIRTY = 88, MST_TOTAL_USED = 96, MST_TOTAL_DEAD = 104, MST_TOTAL_DARK = 112,
                     MST_LPT_LNUM = 120, MST_LPT_OFFS = 124, MST_NHEAD_LNUM = 128, MST_NHEAD_OFFS = 132,
                     MST_LTAB_LNUM = 136, MST_LTAB_OFFS = 140, MST_LSAVE_LNUM = 144, MST_LSAVE_OFFS = 148,
                     MST_LSCAN_LNUM = 152, MST_EMPTY_LEBS = 156, MST_IDX_LEBS = 160, MST_LEB_CNT = 164;
// Reference, commit-start and index nodes.
inline constexpr int REF_LNUM = 24, REF_OFFS = 28, REF_JHEAD = 32;
inline constexpr int CS_CMT_NO = 24;
inline constexpr int IDX_CHILD_CNT = 24, IDX_LEVEL = 26, IDX_BRANCHES = 28;

// ---- Keys -----------------------------------------------------------------------------

enum : int {
  UBIFS_INO_KEY = 0,
  UBIFS_DATA_KEY = 1,
  UBIFS_DENT_KEY = 2,
  UBIFS_XENT_KEY = 3,
  UBIFS_TRUN_KEY = 4,
  UBIFS_INVALID_KEY = 5,
};

inline constexpr int UBIFS_S_KEY_BLOCK_BITS = 29;
inline constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
inline constexpr int UBIFS_S_KEY_HASH_BITS = UBIFS_S_KEY_BLOCK_BITS;
inline constexpr u32 UBIFS_S_KEY_HASH_MASK = UBIFS_S_KEY_BLOCK_MASK;
inline constexpr u32 UBIFS_DENT_HASH_MIN = 3;  // 0, 1 and 2 are readdir's ".", ".." and end

// An index key: word 0 the inode number, word 1 the type in bits 31-29 and
// a block number or name hash below.
struct ubifs_key {
  u32 w[2];
};

u32 key_r5_hash(const char* name, int len);
u32 key_test_hash(const char* name, int len);

inline u32 key_inum(const ubifs_key& k) { return k.w[0]; }
inline int key_type(const ubifs_key& k) { return static_cast<int>(k.w[1] >> UBIFS_S_KEY_BLOCK_BITS); }
inline u32 key_block(const ubifs_key& k) { return k.w[1] & UBIFS_S_KEY_BLOCK_MASK; }
inline u32 key_hash(const ubifs_key& k) { return k.w[1] & UBIFS_S_KEY_HASH_MASK; }
inline ubifs_key make_key(u32 inum, int type, u32 payload) {
  return ubifs_key{{inum, payload | static_cast<u32>(type) << UBIFS_S_KEY_BLOCK_BITS}};
}
inline ubifs_key ino_key(u32 inum) { return make_key(inum, UBIFS_INO_KEY, 0); }
inline ubifs_key data_key(u32 inum, u32 block) { return make_key(inum, UBIFS_DATA_KEY, block); }
inline ubifs_key lowest_dent_key(u32 inum) { return make_key(inum, UBIFS_DENT_KEY, 0); }
inline ubifs_key invalid_key() { return ubifs_key{{0xDEADBEAF, UBIFS_INVALID_KEY}}; }
inline bool is_hash_key(const ubifs_key& k) { return key_type(k) == UBIFS_DENT_KEY || key_type(k) == UBIFS_XENT_KEY; }
inline int keys_cmp(const ubifs_key& a, const ubifs_key& b) {
  if (a.w[0] != b.w[0]) return a.w[0] < b.w[0] ? -1 : 1;
  if (a.w[1] != b.w[1]) return a.w[1] < b.w[1] ? -1 : 1;
  return 0;
}
inline bool keys_eq(const ubifs_key& a, const ubifs_key& b) { return a.w[0] == b.w[0] && a.w[1] == b.w[1]; }
// The 8 key bytes as stored in nodes and index branches.
inline ubifs_key key_read(const void* p) { return ubifs_key{{get_le32(p, 0), get_le32(p, 4)}}; }
inline void key_write(void* p, const ubifs_key& k) {
  put_le32(p, 0, k.w[0]);
  put_le32(p, 4, k.w[1]);
}

// ---- Records ------------------------------------------------------------------------

struct ubifs_info;
struct znode;

// One slot of an index node in memory.
struct zbranch {
  ubifs_key key;
  union {
    znode* child;  // above level 0
    void* leaf;    // level 0: the leaf node cache copy of an entry node
  };
  int lnum;
  int offs;
  int len;
};

// One index node in memory.
struct znode {
  znode* parent;
  znode* cnext;
  unsigned long flags;
  u32 time;
  int level;
  int child_cnt;
  int iip;
  int alt;
  int lnum, offs, len;
  // Slot 0's key was lowered since the znode was read or written: its old
  // index node cannot be found by key any more.
  int range_changed;
  zbranch zbranch[];
};

inline constexpr unsigned long DIRTY_ZNODE = 1, COW_ZNODE = 2, OBSOLETE_ZNODE = 4;

// Properties of one main-area LEB.
struct ubifs_lprops {
  int free;
  int dirty;
  int flags;
  int lnum;
  list_head list;
  int hpos;
};

// LEB property flags and categories.
enum : int {
  LPROPS_UNCAT = 0,
  LPROPS_DIRTY = 1,
  LPROPS_DIRTY_IDX = 2,
  LPROPS_FREE = 3,
  LPROPS_HEAP_CNT = 3,
  LPROPS_EMPTY = 4,
  LPROPS_FREEABLE = 5,
  LPROPS_FRDI_IDX = 6,
  LPROPS_CAT_MASK = 15,
  LPROPS_TAKEN = 16,
  LPROPS_INDEX = 32,
};

struct ubifs_lp_stats {
  int empty_lebs;
  int taken_empty_lebs;
  int idx_lebs;
  s64 total_free;
  s64 total_dirty;
  s64 total_used;
  s64 total_dead;
  s64 total_dark;
};

struct ubifs_nnode;
struct ubifs_cnode {
  ubifs_nnode* parent;
  ubifs_cnode* cnext;
  unsigned long flags;
  int iip;
  int level;
  int num;
};
struct ubifs_pnode {
  ubifs_cnode c;
  ubifs_lprops lprops[4];
};
struct ubifs_nbranch {
  int lnum;
  int offs;
  ubifs_cnode* cnode;  // an ubifs_nnode or, at level 1, an ubifs_pnode
};
struct ubifs_nnode {
  ubifs_cnode c;
  ubifs_nbranch nbranch[4];
};
struct ubifs_lpt_lprops {
  int free;
  int dirty;
  unsigned tgc : 1;
  unsigned cmt : 1;
};

inline constexpr int UBIFS_LPT_FANOUT = 4;
inline constexpr int UBIFS_LPT_FANOUT_SHIFT = 2;
inline constexpr int UBIFS_LPT_CRC_BITS = 16;
inline constexpr int UBIFS_LPT_CRC_BYTES = 2;
inline constexpr int UBIFS_LPT_TYPE_BITS = 4;
enum : int { UBIFS_LPT_PNODE = 0, UBIFS_LPT_NNODE = 1, UBIFS_LPT_LTAB = 2, UBIFS_LPT_LSAVE = 3 };

// ---- Space: categories, heaps, budgets and the LPT commit ---------------------------

// Category and flag names of the LEB properties (equal to the LPROPS_ ones).
enum : int {
  LP_UNCAT = LPROPS_UNCAT,
  LP_DIRTY = LPROPS_DIRTY,
  LP_DIRTY_IDX = LPROPS_DIRTY_IDX,
  LP_FREE = LPROPS_FREE,
  LP_HEAP_CNT = LPROPS_HEAP_CNT,
  LP_EMPTY = LPROPS_EMPTY,
  LP_FREEABLE = LPROPS_FREEABLE,
  LP_FRDI_IDX = LPROPS_FRDI_IDX,
  LP_CAT_MASK = LPROPS_CAT_MASK,
  LP_TAKEN = LPROPS_TAKEN,
  LP_INDEX = LPROPS_INDEX,
};
// Passed as free, dirty or flags: leave the value unchanged.
inline constexpr int LP_NC = static_cast<int>(0x80000001u);

// A category heap: a max-heap of LEB properties on the category's key.
inline constexpr int LPT_HEAP_SZ = 256;
struct ubifs_lpt_heap {
  ubifs_lprops** arr;
  int cnt;
  int max_cnt;
};

// cnode flags.
inline constexpr unsigned long CNODE_DIRTY = 1, CNODE_OBSOLETE = 2, CNODE_COW = 4;
// lpt_dirty_flags.
inline constexpr int LTAB_DIRTY = 1, LSAVE_DIRTY = 2;

// Scan callback results.
enum : int { LPT_SCAN_CONTINUE = 0, LPT_SCAN_ADD = 1, LPT_SCAN_STOP = 2 };
using ubifs_lpt_scan_callback = int (*)(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data);

// One budget request, zero-initialised by the caller and then filled.
struct ubifs_budget_req {
  unsigned fast_only : 1;
  unsigned recompute : 1;
  unsigned new_page : 1;
  unsigned dirtied_page : 1;
  unsigned new_dent : 1;
  unsigned mod_dent : 1;
  unsigned new_ino : 1;
  unsigned new_ino_d : 13;
  unsigned dirtied_ino : 4;
  unsigned dirtied_ino_d : 15;
  int idx_growth;
  int data_growth;
  int dd_growth;
};

// The budgeting state of a mount (under space_stats_lock but for the
// nospace flags). The index size of the last commit is old_idx_sz of the
// mount record.
struct ubifs_budg_info {
  s64 budg_idx_growth;
  s64 budg_data_growth;
  s64 budg_dd_growth;
  s64 uncommitted_idx;
  int min_idx_lebs;
  unsigned nospace : 1;
  unsigned nospace_rp : 1;
  int page_budget;
  int inode_budget;
  int dent_budget;
};

// An index LEB garbage-collected and waiting for the commit to end.
struct ubifs_gced_idx_leb {
  list_head list;
  int lnum;
  int unmap;
};
enum : int { GC_FREED = 0, GC_FREED_IDX = 1, GC_RETAINED = 2 };

// A bud: a main-area LEB the journal has written since the last commit.
struct ubifs_bud {
  int lnum;
  int start;
  int jhead;
  list_head list;
  rb_node rb;
};

// The write-buffer of a journal head: nodes are collected in memory until a
// max_write_size unit of the flash is full, and a timer flushes a partly
// filled buffer. Readers of a bud's nodes read the unwritten tail through
// it (under lock, without io_mutex).
struct ubifs_wbuf {
  ubifs_info* c;
  u8* buf;
  int lnum;
  int offs;
  int avail;
  int used;
  int size;
  int jhead;
  // Called after each flash write with the LEB, the free bytes left in it
  // and the padding written.
  int (*sync_callback)(ubifs_info* c, int lnum, int free, int pad);
  mutex io_mutex;
  spinlock lock;
  ktime_t softlimit;
  u32 delta;
  hrtimer timer;
  unsigned no_timer : 1;
  // Set from the timer: kept apart from no_timer's word.
  int need_sync;
  int next_ino;
  u32* inodes;  // the inodes with data in the buffer
};

struct ubifs_jhead {
  ubifs_wbuf wbuf;
  list_head buds_list;
  unsigned grouped : 1;
};

// A bulk read: up to 32 data nodes of one file lying back to back in one
// LEB, read with one flash read.
struct bu_info {
  ubifs_key key;
  zbranch zbranch[UBIFS_MAX_BULK_READ];
  void* buf;
  int buf_len;
  int gc_seq;
  int cnt;
  int blk_cnt;
  int eof;
};

// A compressor: the crypto transform behind one compression type.
struct ubifs_compressor {
  int compr_type;
  crypto_comp* cc;
  mutex* comp_mutex;
  mutex* decomp_mutex;
  const char* name;
  const char* capi_name;
};
extern ubifs_compressor* ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

struct ubifs_mount_opts {
  unsigned unmount_mode : 2;
  unsigned bulk_read : 2;
  unsigned chk_data_crc : 2;
  unsigned override_compr : 1;
  unsigned compr_type : 2;
};

// The per-mount record.
struct ubifs_info {
  // Links.
  super_block* vfs_sb;
  ubi_volume_desc* ubi;
  ubi_volume_info vi;
  ubi_device_info di;
  backing_dev_info* bdi;
  void* sbuf;
  list_head infos_list;

  // Geometry.
  int min_io_size, min_io_shift;
  int max_write_size, max_write_shift;
  int leb_size, leb_start, half_leb_size;
  int leb_cnt, max_leb_cnt, old_leb_cnt;
  int idx_leb_size;
  int fanout;
  int key_len;
  int key_fmt;
  int key_hash_type;
  u32 (*key_hash)(const char* name, int len);
  int fmt_version;
  int ro_compat_version;
  u8 uuid[16];
  int jhead_cnt;
  s64 max_bud_bytes;
  int max_bud_cnt;
  s64 bg_bud_bytes;
  int lsave_cnt;
  s64 rp_size;
  u32 rp_uid, rp_gid;
  s64 max_inode_sz;
  s64 report_rp_size;
  u64 block_cnt;

  // Areas.
  int log_lebs, log_last;
  s64 log_bytes;
  int lpt_lebs, lpt_first, lpt_last;
  int orph_lebs, orph_first, orph_last;
  int main_lebs, main_first;
  s64 main_bytes;

  // Node sizes.
  int ref_node_alsz, mst_node_alsz;
  int min_idx_node_sz, max_idx_node_sz;
  int max_znode_sz;
  int dead_wm, dark_wm;
  int leb_overhead;
  int max_bu_buf_len;
  struct {
    int min_len;
    int max_len;
  } ranges[UBIFS_NODE_TYPES_CNT];

  // Counters (cnt_lock).
  spinlock cnt_lock;
  u64 max_sqnum;
  u64 highest_inum;
  u64 cmt_no;

  // Journal and log.
  ubifs_jhead* jheads;
  int lhead_lnum, lhead_offs, ltail_lnum;
  s64 bud_bytes;
  u64 cs_sqnum;
  spinlock buds_lock;

  // Index.
  zbranch zroot;
  int ihead_lnum, ihead_offs;
  int gc_lnum;
  s64 calc_idx_sz;
  s64 old_idx_sz;
  void* mst_node;
  int mst_offs;
  long clean_zn_cnt;
  long dirty_zn_cnt;
  int shrinker_run_no;
  int gc_seq;
  int last_gc_lnum;

  // LEB properties.
  int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs, lscan_lnum;
  int lpt_hght, pnode_cnt, nnode_cnt;
  int space_bits, lpt_lnum_bits, lpt_offs_bits, lpt_spc_bits, pcnt_bits, lnum_bits;
  int pnode_sz, nnode_sz, ltab_sz, lsave_sz;
  s64 lpt_sz;
  ubifs_nnode* lpt_root;
  int pnodes_loaded;
  void* lpt_node_buf;
  ubifs_lpt_lprops* ltab;
  ubifs_lp_stats lst;
  spinlock space_stats_lock;

  // Locks.
  rw_semaphore commit_sem;
  mutex lp_mutex;
  mutex tnc_mutex;
  mutex log_mutex;
  mutex mst_mutex;
  mutex umount_mutex;
  mutex bu_mutex;
  bu_info bu;  // the mount's bulk-read record, under bu_mutex

  // Flags.
  unsigned big_lpt : 1;
  unsigned space_fixup : 1;
  unsigned no_chk_data_crc : 1;
  unsigned bulk_read : 1;
  unsigned default_compr : 2;
  unsigned rw_incompat : 1;
  unsigned ro_media : 1;
  unsigned ro_mount : 1;
  unsigned ro_error : 1;
  unsigned empty : 1;
  unsigned need_recovery : 1;
  unsigned replaying : 1;
  unsigned mounting : 1;
  unsigned remounting_rw : 1;
  unsigned no_orphs : 1;
  ubifs_mount_opts mount_opts;

  // Write-buffer flushing: set by the buffers' timers (timer context, so
  // not bit fields beside the flags above), acted on by the background
  // thread.
  int need_wbuf_sync;
  int need_bgt;
  task_struct* bgt;

  // Recovery (recovery.cpp): repairs a read-only mount could only note, the
  // size corrections found by replay, and a master node recovered by a
  // read-only mount that the next read-write remount writes.
  list_head pending_fix_list;
  rb_root size_tree;
  void* rcvrd_mst_node;

  // Orphans (orphan.cpp), all under orphan_lock but the head and buffer.
  spinlock orphan_lock;
  rb_root orphan_tree;
  list_head orphan_list;
  list_head new_orphan_list;
  ubifs_orphan* commit_chain;
  ubifs_orphan* free_chain;
  int orphan_cnt;
  int new_orphan_cnt;
  int commit_orphan_cnt;
  int max_orphan_cnt;
  int orph_head_lnum;
  int orph_head_offs;
  void* orph_node_buf;

  // Self-checks and emulated power cuts (debug.cpp); null until
  // ubifs_debugging_init.
  ubifs_debug_info* dbg;

  // Space: categories of the LEB properties, the LPT commit, budgeting
  // and garbage collection.
  int dirty_nn_cnt, dirty_pn_cnt;
  int lpt_dirty_flags;
  unsigned lpt_free_check : 1;
  ubifs_lpt_lprops* ltab_commit;
  void* lpt_leb_buf;
  int* lsave;
  ubifs_cnode* lpt_cnext;
  ubifs_lpt_heap cat_heaps[LP_HEAP_CNT];
  ubifs_lpt_heap dirty_idx_heap;
  list_head uncat_list;
  list_head empty_list;
  list_head freeable_list;
  list_head frdi_idx_list;
  list_head idx_gc_list;
  int freeable_cnt;
  int idx_gc_cnt;
  int cat_member_cnt;
  ubifs_budg_info bi;
  // The LPT commit's size self-check: bytes laid out or written since the
  // last reset, of them wasted, LEBs filled, and the last check's results.
  struct {
    s64 sz, sz2, wastage;
    int lebs, new_nhead_offs;
  } chk_lpt;

  // Index changes, journal and commit.
  rb_root old_idx;         // positions of the last committed index the TNC lost track of
  int* dirty_path_buf;     // slot numbers per level for dirtying bottom up
  int dirty_path_levels;
  znode* cnext;            // the commit list of the running index commit
  znode* enext;            // the first listed znode still to be written
  int* ilebs;              // the index LEBs taken by the running commit
  int ileb_cnt, ileb_nxt;
  int old_ihead_lnum;
  int* gap_lebs;           // the index LEBs whose gaps the commit filled, ended by -1
  int gap_buf_len;         // the length of ileb_buf to write back over a gap LEB
  void* ileb_buf;          // one LEB, for laying out index nodes
  void* write_reserve_buf;
  mutex write_reserve_mutex;
  int cmt_state;
  spinlock cs_lock;
  waitqueue_head cmt_wq;
  rb_root buds_tree;       // the buds by LEB
  list_head old_buds;      // buds retired by the running commit
  s64 cmt_bud_bytes;
  int min_log_bytes;
  list_head replay_list;   // the nodes found in the buds, while replaying
  list_head replay_buds;   // the buds in log order, while replaying
  u64 replay_sqnum;
  char bgt_name[24];
};

// The UBIFS part of an inode, after the VFS inode.
struct ubifs_inode {
  inode vfs_inode;
  u64 creat_sqnum;
  u64 del_cmt_no;
  u32 xattr_size;
  u32 xattr_cnt;
  u32 xattr_names;
  unsigned dirty : 1;
  unsigned xattr : 1;
  unsigned bulk_read : 1;
  unsigned compr_type : 2;
  unsigned bad : 1;  // never written: eviction leaves the flash alone
  mutex ui_mutex;
  spinlock ui_lock;
  s64 synced_i_size;
  s64 ui_size;
  int flags;
  u32 last_page_read;
  u32 read_in_a_row;
  int data_len;
  void* data;
};

inline ubifs_inode* ubifs_inode_of(const inode* i) {
  return reinterpret_cast<ubifs_inode*>(const_cast<inode*>(i));
}
inline ubifs_info* ubifs_of(const super_block* sb) { return static_cast<ubifs_info*>(sb->s_fs_info); }

// ---- Messages ---------------------------------------------------------------------------

void ubifs_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void __ubifs_err(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __ubifs_warn(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __ubifs_assert_failed(const char* func, int line);
// Failed assertions so far (they are reported and execution goes on).
extern int ubifs_assert_failures;
#define ubifs_err(...) __ubifs_err(__func__, __VA_ARGS__)
#define ubifs_warn(...) __ubifs_warn(__func__, __VA_ARGS__)
#define ubifs_assert(expr)                                          \
  do {                                                              \
    if (!(expr)) __ubifs_assert_failed(__func__, __LINE__);        \
  } while (0)
void ubifs_dump_node(const ubifs_info* c, const void* node);
// The same for a node read into size bytes: a node that claims more is
// dumped by its header only.
void ubifs_dump_node(const ubifs_info* c, const void* node, int size);

// ---- Operations -------------------------------------------------------------------------

// LEB access. The writing wrappers switch the file system to read-only on
// a failure, and return -EROFS without touching the flash once it is.
int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg);
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
int ubifs_leb_unmap(ubifs_info* c, int lnum);
int ubifs_leb_map(ubifs_info* c, int lnum);
int ubifs_is_mapped(const ubifs_info* c, int lnum);
void ubifs_ro_mode(ubifs_info* c, int err);

// Write-buffers; the _nolock operations want the caller to hold io_mutex.
int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf);
void ubifs_wbuf_release(ubifs_wbuf* wbuf);
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs);
int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, const void* buf, int len);
int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf);
int ubifs_bg_wbufs_sync(ubifs_info* c);
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, u32 inum);
int wbuf_has_ino(ubifs_wbuf* wbuf, u32 inum);
int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i);
void ubifs_wake_up_bgt(ubifs_info* c);

// Writing nodes.
u64 ubifs_next_sqnum(ubifs_info* c);
void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad);
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last);
void ubifs_pad(const ubifs_info* c, void* buf, int pad);
int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs);
int get_dent_type(int mode);
// An inode node for inode i as a member of a node group (see
// ubifs_prep_grp_node); ino has room for UBIFS_MAX_INO_NODE_SZ bytes.
void pack_inode(ubifs_info* c, void* ino, const inode* i, int last);

// Nodes.
int ubifs_check_node(const ubifs_info* c, const void* buf, int lnum, int offs, int quiet, int must_chk_crc);
int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs);
int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs);
u32 ubifs_node_crc(const void* node, int len);

// Scanning.
struct ubifs_scan_node {
  list_head list;
  ubifs_key key;
  u64 sqnum;
  int type;
  int offs;
  int len;
  void* node;
};
struct ubifs_scan_leb {
  int lnum;
  int nodes_cnt;
  list_head nodes;
  int endpt;
  int ecc;
  void* buf;
};
enum : int {
  SCANNED_GARBAGE = 0,
  SCANNED_EMPTY_SPACE = -1,
  SCANNED_A_NODE = -2,
  SCANNED_A_CORRUPT_NODE = -3,
  SCANNED_A_BAD_PAD_NODE = -4,
};
ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet);
ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf);
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet);
int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs);
void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int lnum, int offs);
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf);
void ubifs_scan_destroy(ubifs_scan_leb* sleb);

// Geometry, superblock and master node.
void ubifs_init_constants(ubifs_info* c);
void ubifs_init_sb_constants(ubifs_info* c);
int ubifs_read_superblock(ubifs_info* c);
void* ubifs_read_sb_node(ubifs_info* c);
int ubifs_write_sb_node(ubifs_info* c, void* sup);
int ubifs_read_master(ubifs_info* c);
int ubifs_write_master(ubifs_info* c);

// LEB properties tree.
int ubifs_calc_lpt_geom(ubifs_info* c);
void ubifs_calc_lpt_geom_only(ubifs_info* c);
u32 ubifs_unpack_bits(const u8** addr, int* pos, int nrbits);
int ubifs_unpack_nnode(const ubifs_info* c, const void* buf, ubifs_nnode* nnode);
int ubifs_lpt_init(ubifs_info* c, int rd, int wr);
void ubifs_lpt_free(ubifs_info* c, int wr_only);
ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum);
int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops);
// Changes one LEB's properties in memory (free/dirty -1: unchanged) and
// keeps the statistics; the changed record or an error pointer.
const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp, int free, int dirty, int flags,
                                    int idx_gc_cnt);
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt);
int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* lp);
int take_gc_lnum(ubifs_info* c);

// Tree node cache.
znode* ubifs_load_znode(ubifs_info* c, zbranch* zbr, znode* parent, int iip);
int ubifs_search_zbranch(const ubifs_info* c, const znode* zn, const ubifs_key* key, int* n);
int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, znode** zn, int* n);
int tnc_next(ubifs_info* c, znode** zn, int* n);
int tnc_prev(ubifs_info* c, znode** zn, int* n);
// The child of branch n, or the root, loaded when not in memory. Caller
// holds tnc_mutex.
znode* ubifs_tnc_child(ubifs_info* c, znode* zn, int n);
znode* ubifs_tnc_root(ubifs_info* c);
// The znode whose index node is at lnum:offs at the given level, found by
// the node's first key; null when the index does not use that node. Caller
// holds tnc_mutex.
znode* lookup_znode(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
// Whether the index node at lnum:offs is in the index: 0 no, 1 yes and its
// znode is dirty, 2 yes and clean, or an error. Caller holds tnc_mutex.
int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
// Whether the index still uses the node at lnum:offs: 1 yes, 0 no (for an
// index node, also when its znode is dirty: the commit writes it anew).
int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx);
// Makes the index node at lnum:offs, if the index uses it, and its
// ancestors dirty, so that the next commit writes them elsewhere.
int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
int ubifs_tnc_read_node(ubifs_info* c, zbranch* zbr, void* node);
// Reads the node of branch zbr for key quietly: 1 a valid node with that
// key is there, 0 not (a dangling branch), or a read error.
int fallible_read_node(ubifs_info* c, const ubifs_key* key, const zbranch* zbr, void* node);
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs);
inline int ubifs_tnc_lookup(ubifs_info* c, const ubifs_key* key, void* node) {
  return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}
int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const char* name, int len);
void* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const char* name, int len);
int ubifs_tnc_get_bu_keys(ubifs_info* c, bu_info* bu);
int ubifs_tnc_bulk_read(ubifs_info* c, bu_info* bu);
long ubifs_destroy_tnc_subtree(znode* zn);
void ubifs_tnc_close(ubifs_info* c);
int ubifs_validate_entry(const ubifs_info* c, const void* dent);
ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum);
extern long ubifs_clean_zn_cnt;

// Journal replay.
int ubifs_replay_journal(ubifs_info* c);
void ubifs_destroy_buds(ubifs_info* c);

// Compression.
int ubifs_compressors_init();
void ubifs_compressors_exit();
int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type);
void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type);
inline bool ubifs_compr_present(int compr_type) {
  return compr_type >= 0 && compr_type < UBIFS_COMPR_TYPES_CNT && ubifs_compressors[compr_type] != nullptr;
}
const char* ubifs_compr_name(int compr_type);

// The mounted volumes, for the shrinker of clean index nodes.
extern list_head ubifs_infos;
extern spinlock ubifs_infos_lock;
extern shrinker ubifs_shrinker_info;
// Declared here as in <zelvo/shrinker.h>, which cannot be included beside
// <zelvo/fs.h>: both define the shrinker records.
void register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
int ubifs_shrinker(shrinker* s, shrink_control* sc);

// Start-up: the inode cache, the compressors and the file-system type.
int ubifs_init();
// The mount's bulk-read buffer (bulk read is switched off when there is
// no memory for it).
void bu_init(ubifs_info* c);

// Super operations.
void ubifs_put_super(super_block* sb);
int ubifs_remount_fs(super_block* sb, int* flags, char* data);

// Inodes and file operations.
inode* ubifs_iget(super_block* sb, u32 inum);
void ubifs_set_inode_flags(inode* i);
extern const inode_operations ubifs_dir_inode_operations;
extern const file_operations ubifs_dir_operations;
extern const inode_operations ubifs_file_inode_operations;
extern const file_operations ubifs_file_operations;
extern const address_space_operations ubifs_file_address_operations;
extern const inode_operations ubifs_symlink_inode_operations;

// ---- Recovery, orphans, self-checks and dumps -----------------------------------------

// Sets up the lists, trees and locks of recovery and orphans in a fresh
// per-mount record.
void ubifs_init_recovery_state(ubifs_info* c);
// Frees what recovery, orphans and the debug record hold at unmount.
void ubifs_free_recovery_state(ubifs_info* c);

// A LEB that a read-only mount repaired in memory only: the nodes up to
// endpt are kept (0: none) once the file system becomes writable.
struct pending_leb_fix {
  list_head list;
  int lnum;
  int endpt;
};

// An inode whose size replay may have to correct.
struct size_fix_entry {
  rb_node rb;
  unsigned long inum;
  s64 i_size;  // in the newest inode node seen
  s64 d_size;  // implied by the data and truncation nodes seen
  int exists;
  inode* inode_ref;
};

int ubifs_recover_master_node(ubifs_info* c);
int ubifs_write_rcvrd_mst_node(ubifs_info* c);
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead);
ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf);
int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf);
int ubifs_clean_lebs(ubifs_info* c, void* sbuf);
int ubifs_rcvry_gc_commit(ubifs_info* c);
int ubifs_recover_size_accum(ubifs_info* c, const ubifs_key* key, int deletion, s64 new_size);
int ubifs_recover_size(ubifs_info* c);
void ubifs_destroy_size_tree(ubifs_info* c);
void ubifs_destroy_pending_fixes(ubifs_info* c);

// One orphan: an inode without links that may still be open.
struct ubifs_orphan {
  rb_node rb;
  list_head list;
  list_head new_link;
  ubifs_orphan* commit_next;
  ubifs_orphan* free_next;
  u32 inum;
  unsigned new_ : 1;
  unsigned cmt : 1;
  unsigned del : 1;
};

int ubifs_add_orphan(ubifs_info* c, u32 inum);
void ubifs_delete_orphan(ubifs_info* c, u32 inum);
int ubifs_orphan_start_commit(ubifs_info* c);
int ubifs_orphan_end_commit(ubifs_info* c);
int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only);
int ubifs_clear_orphans(ubifs_info* c);
void ubifs_destroy_orphans(ubifs_info* c);

// Check flags: a check runs when its flag is set in ubifs_dbg or in the
// mount's debug record. Nothing sets them but tests.
enum : u32 {
  UBIFS_CHK_GEN = 0x1,
  UBIFS_CHK_INDEX = 0x2,
  UBIFS_CHK_ORPH = 0x4,
  UBIFS_CHK_LPROPS = 0x8,
  UBIFS_CHK_FS = 0x10,
  UBIFS_TST_RCVRY = 0x20,
};
extern u32 ubifs_dbg;

// The per-mount debug record.
struct ubifs_debug_info {
  u32 flags;
  // Emulated power cuts.
  int pc_happened;
  int pc_delay;  // 0 none, 1 by time, 2 by number of calls
  unsigned long pc_timeout;
  unsigned pc_cnt;
  unsigned pc_cnt_max;
  u32 pc_rand;  // state of the generator the cut decisions draw from
  // The root of the last committed index, and its node's level and
  // sequence number (level -1: not read, the index checks were off).
  int old_zroot_lnum, old_zroot_offs, old_zroot_len;
  int old_zroot_level;
  u64 old_zroot_sqnum;
  // Free space saved before a remount.
  ubifs_lp_stats saved_lst;
  ubifs_budg_info saved_bi;
  int saved_idx_gc_cnt;
  s64 saved_free;
};

int ubifs_debugging_init(ubifs_info* c);
void ubifs_debugging_exit(ubifs_info* c);
inline bool dbg_flag(const ubifs_info* c, u32 flag) { return (ubifs_dbg | (c && c->dbg ? c->dbg->flags : 0)) & flag; }
inline bool dbg_is_chk_gen(const ubifs_info* c) { return dbg_flag(c, UBIFS_CHK_GEN); }
inline bool dbg_is_chk_index(const ubifs_info* c) { return dbg_flag(c, UBIFS_CHK_INDEX); }
inline bool dbg_is_chk_orph(const ubifs_info* c) { return dbg_flag(c, UBIFS_CHK_ORPH); }
inline bool dbg_is_chk_fs(const ubifs_info* c) { return dbg_flag(c, UBIFS_CHK_FS); }
inline bool dbg_is_tst_rcvry(const ubifs_info* c) { return c->dbg && dbg_flag(c, UBIFS_TST_RCVRY); }

// Emulated power cuts: the LEB changes go through these while the
// recovery-test flag is on.
int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
int dbg_leb_unmap(ubifs_info* c, int lnum);
int dbg_leb_map(ubifs_info* c, int lnum);

// Index walks and checks.
typedef int (*dbg_leaf_callback)(ubifs_info* c, zbranch* zbr, void* priv);
typedef int (*dbg_znode_callback)(ubifs_info* c, znode* zn, void* priv);
int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv);
int dbg_check_idx_size(ubifs_info* c, s64 idx_size);
// Remembers root as the root of the committed index (and, with the index
// checks on, its level and sequence number); 0 or a read error.
int dbg_old_index_check_init(ubifs_info* c, const zbranch* root);
// With the index checks on: the index committed last, still on flash until
// the new master node is written, is walked and checked whole; then root
// is remembered in its place. 0 or -EINVAL.
int dbg_check_old_index(ubifs_info* c, const zbranch* root);
int dbg_check_dir(ubifs_info* c, const inode* dir);
int dbg_check_filesystem(ubifs_info* c);
int dbg_check_tnc(ubifs_info* c, int extra);
int dbg_check_key_order(ubifs_info* c, zbranch* zbr1, zbranch* zbr2);
int dbg_check_synced_i_size(const ubifs_info* c, inode* i);
int dbg_check_data_nodes_order(const ubifs_info* c, list_head* head);
int dbg_check_nondata_nodes_order(const ubifs_info* c, list_head* head);

// Dumps.
const char* dbg_ntype(int type);
const char* dbg_jhead(int jhead);
const char* dbg_cstate(int cmt_state);
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buffer, int len);
void ubifs_dump_inode(ubifs_info* c, const inode* i);
void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int offs);
void ubifs_dump_leb(const ubifs_info* c, int lnum);
void ubifs_dump_znode(const ubifs_info* c, const znode* zn);
void ubifs_dump_index(ubifs_info* c);
void ubifs_dump_lstats(const ubifs_lp_stats* lst);
void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp);
void ubifs_dump_budget_req(const ubifs_budget_req* req);
void ubifs_dump_budg(ubifs_info* c, const ubifs_budg_info* bi);
void ubifs_dump_lprops(ubifs_info* c);
void ubifs_dump_heap(const ubifs_info* c, const ubifs_lpt_heap* heap, int cat);
void ubifs_dump_lpt_info(const ubifs_info* c);
void ubifs_dump_lpt_lebs(const ubifs_info* c);
void ubifs_dump_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip);
void ubifs_dump_tnc(const ubifs_info* c);

// Free space across a remount: saved before the mode changes, compared
// after.
void dbg_save_space_info(ubifs_info* c);
int dbg_check_space_info(ubifs_info* c);

// ---- Space: LEB properties in memory and on flash (writing) ---------------------------

ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum);
ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip);
int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty);
void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode);
int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void* data);
void ubifs_pack_pnode(ubifs_info* c, void* buf, ubifs_pnode* pnode);
void ubifs_pack_nnode(ubifs_info* c, void* buf, ubifs_nnode* nnode);
void ubifs_pack_ltab(ubifs_info* c, void* buf, ubifs_lpt_lprops* ltab);
void ubifs_pack_lsave(ubifs_info* c, void* buf, int* lsave);
// The LPT of a new file system: the area and main-area sizes for the
// *main_lebs LEBs after lpt_first, and the default tree written.
int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt);
int ubifs_unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode);
// The numbers of a child nnode or pnode computed from its parent.
int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
void ubifs_lp_lock(ubifs_info* c);
void ubifs_lp_unlock(ubifs_info* c);

// Categories, heaps and accounting.
void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops);
void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops);
int ubifs_calc_dark(const ubifs_info* c, int spc);
int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean);
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst);
const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c);
// Self-check of the category lists and heaps (with the general or the
// LEB-properties check flag): 0 or -EINVAL.
int dbg_check_cats(ubifs_info* c);
// With the LEB-properties checks on: every main-area LEB's free and dirty
// space, recomputed from the flash and the index, against its record, and
// the statistics against the records; 0 or -EINVAL.
int dbg_check_lprops(ubifs_info* c);
// With the LEB-properties checks on: every LPT-area LEB's free and dirty
// space, recomputed from its nodes and the tree, against the ltab. Caller
// holds lp_mutex; 0 or -EINVAL.
int dbg_check_ltab(ubifs_info* c);
// Self-check of the LPT nodes in memory below cnode, which is at row row
// (0 the root) and column col: 0 or -EINVAL.
int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col);

// Finding space.
int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free);
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);
int ubifs_find_free_leb_for_idx(ubifs_info* c);
int ubifs_save_dirty_idx_lnums(ubifs_info* c);
int ubifs_find_dirty_idx_leb(ubifs_info* c);

// Budgeting.
int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req);
void ubifs_convert_page_budget(ubifs_info* c);
void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui);
int ubifs_calc_min_idx_lebs(ubifs_info* c);
s64 ubifs_calc_available(const ubifs_info* c, int min_idx_lebs);
s64 ubifs_get_free_space(ubifs_info* c);
s64 ubifs_get_free_space_nolock(ubifs_info* c);
s64 ubifs_reported_space(const ubifs_info* c, s64 free);

// LPT commit.
// ---- Index changes, journal, log, replay and commit --------------------------------------

// Commit states.
enum : int {
  COMMIT_RESTING = 0,
  COMMIT_BACKGROUND = 1,
  COMMIT_REQUIRED = 2,
  COMMIT_RUNNING_BACKGROUND = 3,
  COMMIT_RUNNING_REQUIRED = 4,
  COMMIT_BROKEN = 5,
};

// Index changes (all under tnc_mutex, taken here).
int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len);
int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const char* name, int nlen);
int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len);
int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key);
int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const char* name, int nlen);
int ubifs_tnc_remove_range(ubifs_info* c, const ubifs_key* from, const ubifs_key* to);
int ubifs_tnc_remove_ino(ubifs_info* c, u32 inum);
void destroy_old_idx(ubifs_info* c);
int insert_old_idx(ubifs_info* c, int lnum, int offs);
// Whether lnum:offs is a node of the last committed index that the TNC no
// longer points at.
bool ubifs_is_old_idx(ubifs_info* c, int lnum, int offs);
// Adds len bytes of a LEB to its dirty space.
int ubifs_add_dirt(ubifs_info* c, int lnum, int len);

// The log.
ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum);
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud);
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum);
int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum);
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum);
int ubifs_consolidate_log(ubifs_info* c);
int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad);

// Space the journal takes from the LEB properties (the space side).
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);

// The journal.
int ubifs_jnl_update(ubifs_info* c, const inode* dir, const hashed_name* nm, const inode* i, int deletion, int xent);
int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf, int len);
int ubifs_jnl_write_inode(ubifs_info* c, const inode* i);
int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i);
int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry, const inode* new_dir,
                     const dentry* new_dentry, int sync);
int ubifs_jnl_truncate(ubifs_info* c, const inode* i, s64 old_size, s64 new_size);
int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const hashed_name* nm);
int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host);

// Commit.
int ubifs_run_commit(ubifs_info* c);
void ubifs_commit_required(ubifs_info* c);
void ubifs_request_bg_commit(ubifs_info* c);
int ubifs_gc_should_commit(ubifs_info* c);
int ubifs_bg_thread(void* info);
int ubifs_tnc_start_commit(ubifs_info* c, zbranch* zroot);
int ubifs_tnc_end_commit(ubifs_info* c);
// The space side of the commit.
int ubifs_find_free_leb_for_idx(ubifs_info* c);
int ubifs_lpt_start_commit(ubifs_info* c);
int ubifs_lpt_end_commit(ubifs_info* c);
int ubifs_lpt_post_commit(ubifs_info* c);

// Garbage collection.
int ubifs_garbage_collect(ubifs_info* c, int anyway);
int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp);
int ubifs_gc_start_commit(ubifs_info* c);
int ubifs_gc_end_commit(ubifs_info* c);
int ubifs_get_idx_gc_leb(ubifs_info* c);
void ubifs_destroy_idx_gc(ubifs_info* c);
// Creating inodes, writing inodes and file operations.
inode* ubifs_new_inode(ubifs_info* c, const inode* dir, u16 mode);
void ubifs_drop_new_inode(inode* i);
timespec ubifs_current_time(const inode* i);
int ubifs_write_inode(inode* i, writeback_control* wbc);
int ubifs_setattr(dentry* d, iattr* attr);
int ubifs_fsync(file* f, s64 start, s64 end, int datasync);

// ---- Free-space fix-up at a read-write mount -------------------------------------------
int ubifs_fixup_free_space(ubifs_info* c);

// Extended attributes (inode operations of files and directories) and the
// inode-flag ioctls of their file operations.
int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size);
ssize_t ubifs_listxattr(dentry* d, char* buf, size_t size);
int ubifs_removexattr(dentry* d, const char* name);
s32 ubifs_ioctl(file* f, u32 cmd, u32 arg);
inline constexpr u32 FS_IOC_GETFLAGS = 0x40046601;
inline constexpr u32 FS_IOC_SETFLAGS = 0x80046602;
inline constexpr u32 FS_COMPR_FL = 0x4, FS_SYNC_FL = 0x8, FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20,
                     FS_DIRSYNC_FL = 0x10000;
u32 ubifs2ioctl(int ubifs_flags);

}  // namespace zelvo
