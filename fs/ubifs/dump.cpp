// Diagnostic dumps: nodes, keys, scanned LEBs, index nodes, LEB properties
// and statistics, printed to the kernel log when a check fails or an
// unexpected state is met. They only read.
#include <zelvo/crc16.h>
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// Keeps the lines of one dump together in the log.
spinlock dbg_lock;

template <int N> const char* name_of(const char* const (&names)[N], int i, const char* other) {
  return i >= 0 && i < N ? names[i] : other;
}

const char* const node_names[] = {"inode node",        "data node",         "direntry node", "xentry node",
                                  "truncate node",     "padding node",      "superblock node", "master node",
                                  "reference node",    "indexing node",     "commit start node", "orphan node"};
const char* const group_names[] = {"no node group", "in node group", "last of node group"};
const char* const jhead_names[] = {"0 (GC)", "1 (base)", "2 (data)"};
const char* const cstate_names[] = {"commit resting",           "background commit requested", "commit required",
                                    "BACKGROUND commit running", "commit running and required", "broken commit"};
const char* const key_type_names[] = {"inode", "data", "direntry", "xentry", "truncate"};
const char* const itype_names[] = {"file", "dir", "symlink", "blkdev", "char dev", "fifo", "socket"};
const char* const hash_names[] = {"R5", "test"};
const char* const fmt_names[] = {"simple"};

void field(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void field(const char* name, const char* fmt, ...) {
  char value[160];
  va_list args;
  va_start(args, fmt);
  vsnprintf(value, sizeof(value), fmt, args);
  va_end(args);
  printk(KERN_ERR "\t%-15s%s\n", name, value);
}

unsigned long long u64_at(const void* n, int off) { return static_cast<unsigned long long>(get_le64(n, off)); }

}  // namespace

const char* dbg_ntype(int type) { return name_of(node_names, type, "unknown node"); }
const char* dbg_jhead(int jhead) { return name_of(jhead_names, jhead, "unknown journal head"); }
const char* dbg_cstate(int cmt_state) { return name_of(cstate_names, cmt_state, "unknown commit state"); }

const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buffer, int len) {
  int type = key_type(*key);
  size_t n = static_cast<size_t>(len);
  if (c->key_fmt != 0) {
    snprintf(buffer, n, "bad key format %d", c->key_fmt);
    return buffer;
  }
  unsigned long inum = key_inum(*key);
  switch (type) {
    case UBIFS_INO_KEY:
    case UBIFS_TRUN_KEY:
      snprintf(buffer, n, "(%lu, %s)", inum, key_type_names[type]);
      break;
    case UBIFS_DENT_KEY:
    case UBIFS_XENT_KEY:
      snprintf(buffer, n, "(%lu, %s, %#08x)", inum, key_type_names[type], key_hash(*key));
      break;
    case UBIFS_DATA_KEY:
      snprintf(buffer, n, "(%lu, %s, %u)", inum, key_type_names[type], key_block(*key));
      break;
    default:
      snprintf(buffer, n, "(bad key type: %#08x, %#08x)", key->w[0], key->w[1]);
      break;
  }
  return buffer;
}

namespace {

void dump_key_field(const ubifs_info* c, const void* p) {
  char text[64];
  ubifs_key key = key_read(p);
  field("key", "%s", dbg_snprintf_key(c, &key, text, sizeof(text)));
}

void dump_sb(const void* n) {
  int hash = static_cast<const u8*>(n)[SB_KEY_HASH], fmt = static_cast<const u8*>(n)[SB_KEY_FMT];
  u32 flags = get_le32(n, SB_FLAGS);
  field("key_hash", "%d (%s)", hash, name_of(hash_names, hash, "unknown/invalid name hash"));
  field("key_fmt", "%d (%s)", fmt, name_of(fmt_names, fmt, "unknown/invalid format"));
  field("flags", "%#x", flags);
  field("  big_lpt", "%u", (flags & UBIFS_FLG_BIGLPT) ? 1u : 0u);
  field("  space_fixup", "%u", (flags & UBIFS_FLG_SPACE_FIXUP) ? 1u : 0u);
  const struct {
    const char* name;
    int off;
  } words[] = {{"min_io_size", SB_MIN_IO_SIZE}, {"leb_size", SB_LEB_SIZE},  {"leb_cnt", SB_LEB_CNT},
               {"max_leb_cnt", SB_MAX_LEB_CNT}, {"max_bud_bytes", -1},       {"log_lebs", SB_LOG_LEBS},
               {"lpt_lebs", SB_LPT_LEBS},       {"orph_lebs", SB_ORPH_LEBS}, {"jhead_cnt", SB_JHEAD_CNT},
               {"fanout", SB_FANOUT},           {"lsave_cnt", SB_LSAVE_CNT}, {"default_compr", SB_DEFAULT_COMPR}};
  for (const auto& w : words) {
    if (w.off < 0)
      field(w.name, "%llu", u64_at(n, SB_MAX_BUD_BYTES));
    else
      field(w.name, "%u", get_le32(n, w.off));
  }
  field("rp_size", "%llu", u64_at(n, SB_RP_SIZE));
  field("rp_uid", "%u", get_le32(n, SB_RP_UID));
  field("rp_gid", "%u", get_le32(n, SB_RP_GID));
  field("fmt_version", "%u", get_le32(n, SB_FMT_VERSION));
  field("time_gran", "%u", get_le32(n, SB_TIME_GRAN));
  const u8* u = static_cast<const u8*>(n) + SB_UUID;
  field("UUID", "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4],
        u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

void dump_mst(const void* n) {
  field("highest_inum", "%llu", u64_at(n, MST_HIGHEST_INUM));
  field("commit number", "%llu", u64_at(n, MST_CMT_NO));
  field("flags", "%#x", get_le32(n, MST_FLAGS));
  const struct {
    const char* name;
    int off;
    bool wide;
  } f[] = {{"log_lnum", MST_LOG_LNUM, false},     {"root_lnum", MST_ROOT_LNUM, false},
           {"root_offs", MST_ROOT_OFFS, false},   {"root_len", MST_ROOT_LEN, false},
           {"gc_lnum", MST_GC_LNUM, false},       {"ihead_lnum", MST_IHEAD_LNUM, false},
           {"ihead_offs", MST_IHEAD_OFFS, false}, {"index_size", MST_INDEX_SIZE, true},
           {"lpt_lnum", MST_LPT_LNUM, false},     {"lpt_offs", MST_LPT_OFFS, false},
           {"nhead_lnum", MST_NHEAD_LNUM, false}, {"nhead_offs", MST_NHEAD_OFFS, false},
           {"ltab_lnum", MST_LTAB_LNUM, false},   {"ltab_offs", MST_LTAB_OFFS, false},
           {"lsave_lnum", MST_LSAVE_LNUM, false}, {"lsave_offs", MST_LSAVE_OFFS, false},
           {"lscan_lnum", MST_LSCAN_LNUM, false}, {"leb_cnt", MST_LEB_CNT, false},
           {"empty_lebs", MST_EMPTY_LEBS, false}, {"idx_lebs", MST_IDX_LEBS, false},
           {"total_free", MST_TOTAL_FREE, true},  {"total_dirty", MST_TOTAL_DIRTY, true},
           {"total_used", MST_TOTAL_USED, true},  {"total_dead", MST_TOTAL_DEAD, true},
           {"total_dark", MST_TOTAL_DARK, true}};
  for (const auto& x : f) {
    if (x.wide)
      field(x.name, "%llu", u64_at(n, x.off));
    else
      field(x.name, "%u", get_le32(n, x.off));
  }
}

void dump_ino(const ubifs_info* c, const u8* n) {
  dump_key_field(c, n + INO_KEY);
  field("creat_sqnum", "%llu", u64_at(n, INO_CREAT_SQNUM));
  field("size", "%llu", u64_at(n, INO_SIZE));
  field("nlink", "%u", get_le32(n, INO_NLINK));
  field("atime", "%lld.%u", static_cast<long long>(get_le64(n, INO_ATIME_SEC)), get_le32(n, INO_ATIME_NSEC));
  field("mtime", "%lld.%u", static_cast<long long>(get_le64(n, INO_MTIME_SEC)), get_le32(n, INO_MTIME_NSEC));
  field("ctime", "%lld.%u", static_cast<long long>(get_le64(n, INO_CTIME_SEC)), get_le32(n, INO_CTIME_NSEC));
  field("uid", "%u", get_le32(n, INO_UID));
  field("gid", "%u", get_le32(n, INO_GID));
  field("mode", "%u", get_le32(n, INO_MODE));
  field("flags", "%#x", get_le32(n, INO_FLAGS));
  field("xattr_cnt", "%u", get_le32(n, INO_XATTR_CNT));
  field("xattr_size", "%u", get_le32(n, INO_XATTR_SIZE));
  field("xattr_names", "%u", get_le32(n, INO_XATTR_NAMES));
  field("compr_type", "%#x", get_le16(n, INO_COMPR_TYPE));
  field("data len", "%u", get_le32(n, INO_DATA_LEN));
}

void dump_dent(const ubifs_info* c, const u8* n, int len) {
  dump_key_field(c, n + DENT_KEY);
  int nlen = get_le16(n, DENT_NLEN);
  field("inum", "%llu", u64_at(n, DENT_INUM));
  field("type", "%d", n[DENT_TYPE]);
  field("nlen", "%d", nlen);
  if (nlen > UBIFS_MAX_NLEN) {
    field("name", "(bad name length, not printing, bad or corrupted node)");
    return;
  }
  char name[UBIFS_MAX_NLEN + 1];
  int i = 0;
  // Never past the node's own length.
  while (i < nlen && DENT_NAME + i < len && n[DENT_NAME + i]) {
    name[i] = static_cast<char>(n[DENT_NAME + i]);
    i++;
  }
  name[i] = 0;
  field("name", "%s", name);
}

void dump_data(const ubifs_info* c, const u8* n, int len) {
  dump_key_field(c, n + DATA_KEY);
  field("size", "%u", get_le32(n, DATA_SIZE));
  field("compr_typ", "%d", get_le16(n, DATA_COMPR_TYPE));
  int dlen = len - UBIFS_DATA_NODE_SZ;
  field("data size", "%d", dlen);
  printk(KERN_ERR "\tdata:\n");
  if (dlen > 0) print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, n + UBIFS_DATA_NODE_SZ, static_cast<size_t>(dlen), false);
}

void dump_idx(const ubifs_info* c, const u8* n, int len) {
  int child_cnt = get_le16(n, IDX_CHILD_CNT);
  field("child_cnt", "%d", child_cnt);
  field("level", "%d", get_le16(n, IDX_LEVEL));
  printk(KERN_ERR "\tBranches:\n");
  int bsz = UBIFS_BRANCH_SZ + c->key_len;
  for (int i = 0; i < child_cnt && i < c->fanout - 1; i++) {
    const u8* br = n + IDX_BRANCHES + i * bsz;
    if (IDX_BRANCHES + (i + 1) * bsz > len) break;
    char text[64];
    ubifs_key key = key_read(br + UBIFS_BRANCH_SZ);
    printk(KERN_ERR "\t%d: LEB %d:%d len %d key %s\n", i, static_cast<int>(get_le32(br, 0)),
           static_cast<int>(get_le32(br, 4)), static_cast<int>(get_le32(br, 8)),
           dbg_snprintf_key(c, &key, text, sizeof(text)));
  }
}

void dump_orph(const u8* n, int len) {
  u64 f = get_le64(n, UBIFS_CH_SZ);
  field("commit number", "%llu", static_cast<unsigned long long>(f & ~(1ull << 63)));
  field("last node flag", "%llu", static_cast<unsigned long long>(f >> 63));
  int cnt = (len - UBIFS_ORPH_NODE_SZ) / 8;
  printk(KERN_ERR "\t%d orphan inode numbers:\n", cnt);
  for (int i = 0; i < cnt; i++) printk(KERN_ERR "\t  ino %llu\n", u64_at(n, UBIFS_ORPH_NODE_SZ + 8 * i));
}

// The length of the node as far as it may be trusted for reading fields.
int trusted_len(const ubifs_info* c, const void* node) {
  u32 len = node_len(node);
  int type = node_type(node);
  if (type < 0 || type >= UBIFS_NODE_TYPES_CNT || !c) return UBIFS_CH_SZ;
  int max = c->ranges[type].max_len ? c->ranges[type].max_len : c->ranges[type].min_len;
  if (len < static_cast<u32>(c->ranges[type].min_len) || len > static_cast<u32>(max)) return UBIFS_CH_SZ;
  return static_cast<int>(len);
}

}  // namespace

void ubifs_dump_node(const ubifs_info* c, const void* node) { ubifs_dump_node(c, node, 0x7fffffff); }

void ubifs_dump_node(const ubifs_info* c, const void* node, int size) {
  const u8* n = static_cast<const u8*>(node);
  if (get_le32(n, CH_MAGIC) != UBIFS_NODE_MAGIC) {
    printk(KERN_ERR "Not a node, first %zu bytes:\n", static_cast<size_t>(UBIFS_CH_SZ));
    print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, n, UBIFS_CH_SZ, true);
    return;
  }
  spin_lock(&dbg_lock);
  int type = node_type(n), group = n[CH_GROUP_TYPE];
  field("magic", "%#x", get_le32(n, CH_MAGIC));
  field("crc", "%#x", get_le32(n, CH_CRC));
  field("node_type", "%d (%s)", type, dbg_ntype(type));
  field("group_type", "%d (%s)", group, name_of(group_names, group, "unknown"));
  field("sqnum", "%llu", static_cast<unsigned long long>(node_sqnum(n)));
  field("len", "%u", node_len(n));
  // The fields beyond the header only when the length fits the type and
  // the buffer holds the whole node.
  int len = trusted_len(c, n);
  if ((len == UBIFS_CH_SZ && type != UBIFS_CS_NODE) || len > size) {
    spin_unlock(&dbg_lock);
    return;
  }
  switch (type) {
    case UBIFS_PAD_NODE:
      field("pad_len", "%u", get_le32(n, PAD_LEN));
      break;
    case UBIFS_SB_NODE:
      dump_sb(n);
      break;
    case UBIFS_MST_NODE:
      dump_mst(n);
      break;
    case UBIFS_REF_NODE:
      field("lnum", "%u", get_le32(n, REF_LNUM));
      field("offs", "%u", get_le32(n, REF_OFFS));
      field("jhead", "%u", get_le32(n, REF_JHEAD));
      break;
    case UBIFS_INO_NODE:
      dump_ino(c, n);
      break;
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
      dump_dent(c, n, len);
      break;
    case UBIFS_DATA_NODE:
      dump_data(c, n, len);
      break;
    case UBIFS_TRUN_NODE:
      field("inum", "%u", get_le32(n, TRUN_INUM));
      field("old_size", "%llu", u64_at(n, TRUN_OLD_SIZE));
      field("new_size", "%llu", u64_at(n, TRUN_NEW_SIZE));
      break;
    case UBIFS_IDX_NODE:
      dump_idx(c, n, len);
      break;
    case UBIFS_CS_NODE:
      break;
    case UBIFS_ORPH_NODE:
      dump_orph(n, len);
      break;
    default:
      printk(KERN_ERR "node type %d was not recognized\n", type);
      break;
  }
  spin_unlock(&dbg_lock);
}

void ubifs_dump_inode(ubifs_info* c, const inode* i) {
  const ubifs_inode* ui = ubifs_inode_of(i);
  printk(KERN_ERR "Dump in-memory inode:\n");
  field("inode", "%lu", static_cast<unsigned long>(i->i_ino));
  field("size", "%llu", static_cast<unsigned long long>(i->i_size));
  field("nlink", "%u", i->i_nlink);
  field("uid", "%u", from_kuid(&init_user_ns, i->i_uid));
  field("gid", "%u", from_kgid(&init_user_ns, i->i_gid));
  field("atime", "%u.%u", static_cast<unsigned>(i->i_atime.tv_sec), static_cast<unsigned>(i->i_atime.tv_nsec));
  field("mtime", "%u.%u", static_cast<unsigned>(i->i_mtime.tv_sec), static_cast<unsigned>(i->i_mtime.tv_nsec));
  field("ctime", "%u.%u", static_cast<unsigned>(i->i_ctime.tv_sec), static_cast<unsigned>(i->i_ctime.tv_nsec));
  field("creat_sqnum", "%llu", static_cast<unsigned long long>(ui->creat_sqnum));
  field("xattr_size", "%u", ui->xattr_size);
  field("xattr_cnt", "%u", ui->xattr_cnt);
  field("xattr_names", "%u", ui->xattr_names);
  field("dirty", "%u", ui->dirty);
  field("xattr", "%u", ui->xattr);
  field("bulk_read", "%u", ui->bulk_read);
  field("synced_i_size", "%llu", static_cast<unsigned long long>(ui->synced_i_size));
  field("ui_size", "%llu", static_cast<unsigned long long>(ui->ui_size));
  field("flags", "%d", ui->flags);
  field("compr_type", "%d", ui->compr_type);
  field("last_page_read", "%u", ui->last_page_read);
  field("read_in_a_row", "%u", ui->read_in_a_row);
  field("data_len", "%d", ui->data_len);
  if (!S_ISDIR(i->i_mode)) return;
  printk(KERN_ERR "List of directory entries:\n");
  ubifs_key key = lowest_dent_key(static_cast<u32>(i->i_ino));
  void* pdent = nullptr;
  const char* name = nullptr;
  int nlen = 0, count = 2;
  for (;;) {
    void* dent = ubifs_tnc_next_ent(c, &key, name, nlen);
    if (IS_ERR(dent)) {
      if (PTR_ERR(dent) != -ENOENT) printk(KERN_ERR "error %ld\n", PTR_ERR(dent));
      break;
    }
    kfree(pdent);
    pdent = dent;
    nlen = get_le16(dent, DENT_NLEN);
    name = static_cast<const char*>(dent) + DENT_NAME;
    char text[UBIFS_MAX_NLEN + 1];
    int n = nlen < UBIFS_MAX_NLEN ? nlen : UBIFS_MAX_NLEN;
    memcpy(text, name, static_cast<size_t>(n));
    text[n] = 0;
    printk(KERN_ERR "\t%d: %s (%s)\n", count++, text,
           name_of(itype_names, static_cast<u8*>(dent)[DENT_TYPE], "unknown/invalid type"));
    key = key_read(static_cast<u8*>(dent) + DENT_KEY);
  }
  kfree(pdent);
}

void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int offs) {
  printk(KERN_ERR "(pid %d) start dumping scanned data from LEB %d:%d\n", get_current()->pid, sleb->lnum, offs);
  const ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", sleb->lnum, snod->offs, snod->len);
    ubifs_dump_node(c, snod->node);
  }
}

void ubifs_dump_leb(const ubifs_info* c, int lnum) {
  int pid = get_current()->pid;
  printk(KERN_ERR "(pid %d) start dumping LEB %d\n", pid, lnum);
  void* buf = vmalloc(static_cast<unsigned long>(c->leb_size));
  if (!buf) {
    ubifs_err("cannot allocate memory for dumping LEB %d", lnum);
    return;
  }
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
  if (IS_ERR(sleb)) {
    ubifs_err("scan error %d", static_cast<int>(PTR_ERR(sleb)));
    vfree(buf);
    return;
  }
  printk(KERN_ERR "LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
    ubifs_dump_node(c, snod->node);
  }
  printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", pid, lnum);
  ubifs_scan_destroy(sleb);
  vfree(buf);
}

void ubifs_dump_znode(const ubifs_info* c, const znode* zn) {
  spin_lock(&dbg_lock);
  const zbranch* zbr = zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot;
  printk(KERN_ERR "znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n",
         static_cast<const void*>(zn), zbr->lnum, zbr->offs, zbr->len, static_cast<const void*>(zn->parent), zn->iip,
         zn->level, zn->child_cnt, zn->flags);
  if (zn->child_cnt <= 0 || zn->child_cnt > c->fanout) {
    spin_unlock(&dbg_lock);
    return;
  }
  printk(KERN_ERR "zbranches:\n");
  for (int n = 0; n < zn->child_cnt; n++) {
    const zbranch* b = &zn->zbranch[n];
    char text[64];
    dbg_snprintf_key(c, &b->key, text, sizeof(text));
    if (zn->level > 0)
      printk(KERN_ERR "\t%d: znode %p LEB %d:%d len %d key %s\n", n, static_cast<const void*>(b->child), b->lnum,
             b->offs, b->len, text);
    else
      printk(KERN_ERR "\t%d: LNC %p LEB %d:%d len %d key %s\n", n, b->leaf, b->lnum, b->offs, b->len, text);
  }
  spin_unlock(&dbg_lock);
}

namespace {

int dump_znode(ubifs_info* c, znode* zn, void*) {
  ubifs_dump_znode(c, zn);
  return 0;
}

}  // namespace

void ubifs_dump_index(ubifs_info* c) { dbg_walk_index(c, nullptr, dump_znode, nullptr); }

void ubifs_dump_lstats(const ubifs_lp_stats* lst) {
  spin_lock(&dbg_lock);
  printk(KERN_ERR "(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", get_current()->pid, lst->empty_lebs,
         lst->idx_lebs);
  printk(KERN_ERR "\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs,
         static_cast<long long>(lst->total_free), static_cast<long long>(lst->total_dirty));
  printk(KERN_ERR "\ttotal_used %lld, total_dark %lld, total_dead %lld\n", static_cast<long long>(lst->total_used),
         static_cast<long long>(lst->total_dark), static_cast<long long>(lst->total_dead));
  spin_unlock(&dbg_lock);
}

void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp) {
  int spc = lp->free + lp->dirty;
  int used = c->leb_size - spc;
  char line[256];
  int n;
  if (lp->flags & LPROPS_INDEX) {
    n = snprintf(line, sizeof(line), "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum,
                 lp->free, lp->dirty, used, spc, lp->flags);
  } else {
    int dark = 0, dead = 0;
    if (spc < c->dead_wm)
      dead = spc;
    else
      dark = spc < c->dark_wm ? spc : c->dark_wm;
    n = snprintf(line, sizeof(line),
                 "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d flags "
                 "%#-4x (",
                 lp->lnum, lp->free, lp->dirty, used, spc, dark, dead, spc / UBIFS_MAX_INO_NODE_SZ, lp->flags);
  }
  const char* what;
  if (lp->flags & LPROPS_TAKEN) {
    what = lp->flags & LPROPS_INDEX ? "index, taken" : "taken";
  } else if (lp->flags & LPROPS_INDEX) {
    int cat = lp->flags & LPROPS_CAT_MASK;
    what = cat == LPROPS_DIRTY_IDX ? "dirty index" : cat == LPROPS_FRDI_IDX ? "freeable index" : "index";
  } else {
    static const char* const cats[] = {"not categorized", "dirty", nullptr, "free", "empty", "freeable"};
    int cat = lp->flags & LPROPS_CAT_MASK;
    what = cat < 6 ? cats[cat] : nullptr;
  }
  n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%s", what ? what : "(null)");
  if (const ubifs_bud* bud = ubifs_search_bud(const_cast<ubifs_info*>(c), lp->lnum)) {
    bool head = false;
    for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
      if (c->jheads[i].wbuf.lnum != lp->lnum) continue;
      n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ", jhead %s", dbg_jhead(i));
      head = true;
    }
    if (!head) n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ", bud of jhead %s", dbg_jhead(bud->jhead));
  }
  if (lp->lnum == c->gc_lnum) n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), ", GC LEB");
  printk(KERN_ERR "%s)\n", line);
}

void ubifs_dump_budget_req(const ubifs_budget_req* req) {
  spin_lock(&dbg_lock);
  printk(KERN_ERR "Budgeting request: new_ino %d, dirtied_ino %d\n", req->new_ino, req->dirtied_ino);
  printk(KERN_ERR "\tnew_ino_d   %d, dirtied_ino_d %d\n", req->new_ino_d, req->dirtied_ino_d);
  printk(KERN_ERR "\tnew_page    %d, dirtied_page %d\n", req->new_page, req->dirtied_page);
  printk(KERN_ERR "\tnew_dent    %d, mod_dent     %d\n", req->new_dent, req->mod_dent);
  printk(KERN_ERR "\tidx_growth  %d\n", req->idx_growth);
  printk(KERN_ERR "\tdata_growth %d dd_growth     %d\n", req->data_growth, req->dd_growth);
  spin_unlock(&dbg_lock);
}

void ubifs_dump_budg(ubifs_info* c, const ubifs_budg_info* bi) {
  int pid = get_current()->pid;
  spin_lock(&c->space_stats_lock);
  spin_lock(&dbg_lock);
  printk(KERN_ERR "(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", pid,
         static_cast<long long>(bi->budg_data_growth + bi->budg_dd_growth),
         static_cast<long long>(bi->budg_data_growth + bi->budg_dd_growth + bi->budg_idx_growth));
  printk(KERN_ERR "\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n",
         static_cast<long long>(bi->budg_data_growth), static_cast<long long>(bi->budg_dd_growth),
         static_cast<long long>(bi->budg_idx_growth));
  printk(KERN_ERR "\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs,
         static_cast<unsigned long long>(c->old_idx_sz), static_cast<long long>(bi->uncommitted_idx));
  printk(KERN_ERR "\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget,
         bi->dent_budget);
  printk(KERN_ERR "\tnospace %u, nospace_rp %u\n", bi->nospace, bi->nospace_rp);
  printk(KERN_ERR "\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
  if (bi != &c->bi) {
    // A saved copy: the rest describes the current state only.
    spin_unlock(&dbg_lock);
    spin_unlock(&c->space_stats_lock);
    return;
  }
  printk(KERN_ERR "\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt,
         static_cast<long long>(c->calc_idx_sz), c->idx_gc_cnt);
  printk(KERN_ERR "\tdirty_zn_cnt %ld, clean_zn_cnt %ld\n", c->dirty_zn_cnt, c->clean_zn_cnt);
  printk(KERN_ERR "\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
  if (c->jheads)
    for (int i = 0; i < c->jhead_cnt; i++)
      printk(KERN_ERR "\tjhead %s\t LEB %d\n", dbg_jhead(c->jheads[i].wbuf.jhead), c->jheads[i].wbuf.lnum);
  for (const rb_node* p = rb_first(&c->buds_tree); p; p = rb_next(p))
    printk(KERN_ERR "\tbud LEB %d\n", rb_entry(const_cast<rb_node*>(p), ubifs_bud, rb)->lnum);
  const ubifs_gced_idx_leb* idx_gc;
  list_for_each_entry(idx_gc, &c->idx_gc_list, list)
      printk(KERN_ERR "\tGC'ed idx LEB %d unmap %d\n", idx_gc->lnum, idx_gc->unmap);
  s64 available = ubifs_calc_available(c, bi->min_idx_lebs);
  s64 outstanding = bi->budg_data_growth + bi->budg_dd_growth;
  printk(KERN_ERR "Budgeting predictions:\n");
  printk(KERN_ERR "\tavailable: %lld, outstanding %lld, free %lld\n", static_cast<long long>(available),
         static_cast<long long>(outstanding), static_cast<long long>(available > outstanding ? available - outstanding : 0));
  spin_unlock(&dbg_lock);
  spin_unlock(&c->space_stats_lock);
}

void ubifs_dump_lprops(ubifs_info* c) {
  int pid = get_current()->pid;
  printk(KERN_ERR "(pid %d) start dumping LEB properties\n", pid);
  ubifs_lp_stats lst;
  spin_lock(&c->space_stats_lock);
  lst = c->lst;
  spin_unlock(&c->space_stats_lock);
  ubifs_dump_lstats(&lst);
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp = {};
    if (ubifs_read_one_lp(c, lnum, &lp)) ubifs_err("cannot read lprops for LEB %d", lnum);
    lp.lnum = lnum;
    ubifs_dump_lprop(c, &lp);
  }
  printk(KERN_ERR "(pid %d) finish dumping LEB properties\n", pid);
}

void ubifs_dump_heap(const ubifs_info* c, const ubifs_lpt_heap* heap, int cat) {
  (void)c;
  int pid = get_current()->pid;
  printk(KERN_ERR "(pid %d) start dumping heap cat %d (%d elements)\n", pid, cat, heap->cnt);
  for (int i = 0; i < heap->cnt; i++) {
    const ubifs_lprops* lp = heap->arr[i];
    printk(KERN_ERR "\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lp->lnum, lp->hpos, lp->free, lp->dirty,
           lp->flags);
  }
  printk(KERN_ERR "(pid %d) finish dumping heap\n", pid);
}

void ubifs_dump_lpt_info(const ubifs_info* c) {
  spin_lock(&dbg_lock);
  printk(KERN_ERR "(pid %d) dumping LPT information\n", get_current()->pid);
  printk(KERN_ERR "\tlpt_sz:        %lld\n", static_cast<long long>(c->lpt_sz));
  printk(KERN_ERR "\tpnode_sz:      %d\n", c->pnode_sz);
  printk(KERN_ERR "\tnnode_sz:      %d\n", c->nnode_sz);
  printk(KERN_ERR "\tltab_sz:       %d\n", c->ltab_sz);
  printk(KERN_ERR "\tlsave_sz:      %d\n", c->lsave_sz);
  printk(KERN_ERR "\tbig_lpt:       %d\n", c->big_lpt);
  printk(KERN_ERR "\tlpt_hght:      %d\n", c->lpt_hght);
  printk(KERN_ERR "\tpnode_cnt:     %d\n", c->pnode_cnt);
  printk(KERN_ERR "\tnnode_cnt:     %d\n", c->nnode_cnt);
  printk(KERN_ERR "\tdirty_pn_cnt:  %d\n", c->dirty_pn_cnt);
  printk(KERN_ERR "\tdirty_nn_cnt:  %d\n", c->dirty_nn_cnt);
  printk(KERN_ERR "\tlsave_cnt:     %d\n", c->lsave_cnt);
  printk(KERN_ERR "\tspace_bits:    %d\n", c->space_bits);
  printk(KERN_ERR "\tlpt_lnum_bits: %d\n", c->lpt_lnum_bits);
  printk(KERN_ERR "\tlpt_offs_bits: %d\n", c->lpt_offs_bits);
  printk(KERN_ERR "\tlpt_spc_bits:  %d\n", c->lpt_spc_bits);
  printk(KERN_ERR "\tpcnt_bits:     %d\n", c->pcnt_bits);
  printk(KERN_ERR "\tlnum_bits:     %d\n", c->lnum_bits);
  printk(KERN_ERR "\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
  printk(KERN_ERR "\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
  printk(KERN_ERR "\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
  if (c->big_lpt) printk(KERN_ERR "\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
  if (c->ltab)
    for (int i = 0; i < c->lpt_lebs; i++)
      printk(KERN_ERR "\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
             c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
  spin_unlock(&dbg_lock);
}

void ubifs_dump_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip) {
  (void)c;
  printk(KERN_ERR "(pid %d) dumping pnode:\n", get_current()->pid);
  printk(KERN_ERR "\taddress %p parent %p cnext %p\n", static_cast<const void*>(pnode),
         static_cast<const void*>(parent), static_cast<const void*>(pnode->c.cnext));
  printk(KERN_ERR "\tflags %lu iip %d level %d num %d\n", pnode->c.flags, iip, pnode->c.level, pnode->c.num);
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    const ubifs_lprops* lp = &pnode->lprops[i];
    printk(KERN_ERR "\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
  }
}

namespace {

// Prints the loaded znodes of one level, left to right.
void dump_level(const ubifs_info* c, const znode* zn, int level, bool* first) {
  if (zn->level == level) {
    if (*first) printk(KERN_ERR "== Level %d ==\n", level);
    *first = false;
    ubifs_dump_znode(c, zn);
    return;
  }
  if (zn->level < level) return;
  for (int i = 0; i < zn->child_cnt && i < c->fanout; i++)
    if (zn->zbranch[i].child) dump_level(c, zn->zbranch[i].child, level, first);
}

}  // namespace

void ubifs_dump_tnc(const ubifs_info* c) {
  int pid = get_current()->pid;
  printk(KERN_ERR "\n");
  printk(KERN_ERR "(pid %d) start dumping TNC tree\n", pid);
  const znode* root = c->zroot.child;
  if (root && root->level < UBIFS_MAX_LEVELS) {
    for (int level = root->level; level >= 0; level--) {
      bool first = true;
      dump_level(c, root, level, &first);
    }
  }
  printk(KERN_ERR "(pid %d) finish dumping TNC tree\n", pid);
}

namespace {

int lpt_node_len(const ubifs_info* c, int type) {
  switch (type) {
    case UBIFS_LPT_PNODE:
      return c->pnode_sz;
    case UBIFS_LPT_NNODE:
      return c->nnode_sz;
    case UBIFS_LPT_LTAB:
      return c->ltab_sz;
    case UBIFS_LPT_LSAVE:
      return c->lsave_sz;
    default:
      return 0;
  }
}

// The type of the LPT node at buf (and, in the big model, its number), or
// -1 when no whole node with a good CRC is there.
int lpt_node_at(const ubifs_info* c, const u8* buf, int len, int* num) {
  *num = -1;
  if (len < UBIFS_LPT_CRC_BYTES + 1) return -1;
  const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int type = static_cast<int>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS));
  if (c->big_lpt && (type == UBIFS_LPT_PNODE || type == UBIFS_LPT_NNODE))
    *num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
  int node_len = lpt_node_len(c, type);
  if (!node_len || node_len > len) return -1;
  u16 crc = static_cast<u16>(buf[0] | buf[1] << 8);
  if (crc != crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, static_cast<size_t>(node_len - UBIFS_LPT_CRC_BYTES))) return -1;
  return type;
}

void dump_lpt_leb(const ubifs_info* c, int lnum) {
  int pid = get_current()->pid;
  printk(KERN_ERR "(pid %d) start dumping LEB %d\n", pid, lnum);
  auto* buf = static_cast<u8*>(vmalloc(static_cast<unsigned long>(c->leb_size)));
  if (!buf) {
    ubifs_err("cannot allocate memory to dump LPT");
    return;
  }
  if (ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1)) {
    vfree(buf);
    return;
  }
  for (int offs = 0; offs < c->leb_size;) {
    int len = c->leb_size - offs, num;
    int type = lpt_node_at(c, buf + offs, len, &num);
    if (type < 0) {
      int pad = ubifs_align(offs, c->min_io_size) - offs;
      if (c->min_io_size > 1 && pad) {
        printk(KERN_ERR "LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
        offs += pad;
        continue;
      }
      if (len) printk(KERN_ERR "LEB %d:%d, free %d bytes\n", lnum, offs, len);
      break;
    }
    switch (type) {
      case UBIFS_LPT_PNODE:
        if (c->big_lpt)
          printk(KERN_ERR "LEB %d:%d, pnode num %d\n", lnum, offs, num);
        else
          printk(KERN_ERR "LEB %d:%d, pnode\n", lnum, offs);
        break;
      case UBIFS_LPT_NNODE: {
        ubifs_nnode nnode = {};
        char line[160];
        int n = c->big_lpt ? snprintf(line, sizeof(line), "LEB %d:%d, nnode num %d, ", lnum, offs, num)
                           : snprintf(line, sizeof(line), "LEB %d:%d, nnode, ", lnum, offs);
        if (!ubifs_unpack_nnode(c, buf + offs, &nnode))
          for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
            n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%d:%d%s", nnode.nbranch[i].lnum,
                          nnode.nbranch[i].offs, i + 1 < UBIFS_LPT_FANOUT ? ", " : "");
        printk(KERN_ERR "%s\n", line);
        break;
      }
      case UBIFS_LPT_LTAB:
        printk(KERN_ERR "LEB %d:%d, ltab\n", lnum, offs);
        break;
      case UBIFS_LPT_LSAVE:
        printk(KERN_ERR "LEB %d:%d, lsave len\n", lnum, offs);
        break;
      default:
        ubifs_err("LPT node type %d not recognized", type);
        vfree(buf);
        return;
    }
    offs += lpt_node_len(c, type);
  }
  printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", pid, lnum);
  vfree(buf);
}

}  // namespace

void ubifs_dump_lpt_lebs(const ubifs_info* c) {
  int pid = get_current()->pid;
  printk(KERN_ERR "(pid %d) start dumping all LPT LEBs\n", pid);
  for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) dump_lpt_leb(c, lnum);
  printk(KERN_ERR "(pid %d) finish dumping all LPT LEBs\n", pid);
}

}  // namespace zelvo
