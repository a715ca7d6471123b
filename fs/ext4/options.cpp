// Mount options of ext4 volumes. Each piece of an option string is matched
// against a table of patterns naming a token; the token's row says which
// option bits it sets or clears, or which value it fills. The same rows
// drive the other direction: showing the options in force for the mount
// table and /proc/fs/ext4/<device>/options.
#include "options.h"

#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

enum opt_token : u8 {
  opt_minixdf, opt_bsddf, opt_grpid, opt_nogrpid, opt_block_validity, opt_noblock_validity, opt_dioread_nolock,
  opt_dioread_lock, opt_discard, opt_nodiscard, opt_delalloc, opt_nodelalloc, opt_journal_checksum,
  opt_journal_async_commit, opt_noload, opt_err_panic, opt_err_ro, opt_err_cont, opt_data_err_abort,
  opt_data_err_ignore, opt_barrier, opt_nobarrier, opt_noauto_da_alloc, opt_auto_da_alloc, opt_noinit_itable,
  opt_commit, opt_max_batch_time, opt_min_batch_time, opt_inode_readahead_blks, opt_init_itable, opt_stripe,
  opt_resuid, opt_resgid, opt_journal_dev, opt_journal_ioprio, opt_data_journal, opt_data_ordered,
  opt_data_writeback, opt_user_xattr, opt_nouser_xattr, opt_acl, opt_noacl, opt_nouid32, opt_debug, opt_quota,
  opt_usrquota, opt_grpquota, opt_noquota, opt_usrjquota, opt_grpjquota, opt_offusrjquota, opt_offgrpjquota,
  opt_jqfmt_vfsold, opt_jqfmt_vfsv0, opt_jqfmt_vfsv1, opt_max_dir_size_kb,
  // Handled before the option rows.
  opt_sb, opt_abort, opt_i_version, opt_removed,
  opt_err,  // matches nothing
};

struct opt_pattern {
  opt_token token;
  const char* pattern;  // "%u" takes a number in any C base, "%s" a string
};

const opt_pattern patterns[] = {
    {opt_bsddf, "bsddf"}, {opt_minixdf, "minixdf"}, {opt_grpid, "grpid"}, {opt_grpid, "bsdgroups"},
    {opt_nogrpid, "nogrpid"}, {opt_nogrpid, "sysvgroups"}, {opt_resgid, "resgid=%u"}, {opt_resuid, "resuid=%u"},
    {opt_sb, "sb=%u"}, {opt_err_cont, "errors=continue"}, {opt_err_panic, "errors=panic"},
    {opt_err_ro, "errors=remount-ro"}, {opt_nouid32, "nouid32"}, {opt_debug, "debug"}, {opt_removed, "oldalloc"},
    {opt_removed, "orlov"}, {opt_user_xattr, "user_xattr"}, {opt_nouser_xattr, "nouser_xattr"}, {opt_acl, "acl"},
    {opt_noacl, "noacl"}, {opt_noload, "norecovery"}, {opt_noload, "noload"}, {opt_removed, "nobh"},
    {opt_removed, "bh"}, {opt_commit, "commit=%u"}, {opt_min_batch_time, "min_batch_time=%u"},
    {opt_max_batch_time, "max_batch_time=%u"}, {opt_journal_dev, "journal_dev=%u"},
    {opt_journal_checksum, "journal_checksum"}, {opt_journal_async_commit, "journal_async_commit"},
    {opt_abort, "abort"}, {opt_data_journal, "data=journal"}, {opt_data_ordered, "data=ordered"},
    {opt_data_writeback, "data=writeback"}, {opt_data_err_abort, "data_err=abort"},
    {opt_data_err_ignore, "data_err=ignore"}, {opt_offusrjquota, "usrjquota="}, {opt_usrjquota, "usrjquota=%s"},
    {opt_offgrpjquota, "grpjquota="}, {opt_grpjquota, "grpjquota=%s"}, {opt_jqfmt_vfsold, "jqfmt=vfsold"},
    {opt_jqfmt_vfsv0, "jqfmt=vfsv0"}, {opt_jqfmt_vfsv1, "jqfmt=vfsv1"}, {opt_grpquota, "grpquota"},
    {opt_noquota, "noquota"}, {opt_quota, "quota"}, {opt_usrquota, "usrquota"}, {opt_barrier, "barrier=%u"},
    {opt_barrier, "barrier"}, {opt_nobarrier, "nobarrier"}, {opt_i_version, "i_version"},
    {opt_stripe, "stripe=%u"}, {opt_delalloc, "delalloc"}, {opt_nodelalloc, "nodelalloc"},
    {opt_removed, "mblk_io_submit"}, {opt_removed, "nomblk_io_submit"}, {opt_block_validity, "block_validity"},
    {opt_noblock_validity, "noblock_validity"}, {opt_inode_readahead_blks, "inode_readahead_blks=%u"},
    {opt_journal_ioprio, "journal_ioprio=%u"}, {opt_auto_da_alloc, "auto_da_alloc=%u"},
    {opt_auto_da_alloc, "auto_da_alloc"}, {opt_noauto_da_alloc, "noauto_da_alloc"},
    {opt_dioread_nolock, "dioread_nolock"}, {opt_dioread_lock, "dioread_lock"}, {opt_discard, "discard"},
    {opt_nodiscard, "nodiscard"}, {opt_init_itable, "init_itable=%u"}, {opt_init_itable, "init_itable"},
    {opt_noinit_itable, "noinit_itable"}, {opt_max_dir_size_kb, "max_dir_size_kb=%u"},
    {opt_removed, "check=none"}, {opt_removed, "nocheck"}, {opt_removed, "reservation"},
    {opt_removed, "noreservation"}, {opt_removed, "journal=%u"},
};

constexpr u32 opt_flag_set = 0x1;
constexpr u32 opt_flag_clear = 0x2;
constexpr u32 opt_flag_unsupported = 0x4;
constexpr u32 opt_flag_explicit = 0x8;
constexpr u32 opt_flag_clear_errors = 0x10;
constexpr u32 opt_flag_nonnegative = 0x20;
constexpr u32 opt_flag_data_mode = 0x80;
constexpr u32 opt_flag_not_ext2 = 0x100;
constexpr u32 opt_flag_not_ext3 = 0x200;
constexpr u32 opt_flag_ext4_only = opt_flag_not_ext2 | opt_flag_not_ext3;

struct opt_row {
  opt_token token;
  u32 bits;
  u32 flags;
};

// The quota bits, common, user and group: named by the options but never
// changed (quota is not supported).
constexpr u32 mount_opt_quota = 0x80000;
constexpr u32 usrquota_bits = 0x100000;
constexpr u32 grpquota_bits = 0x200000;

// In the order the options are shown.
const opt_row rows[] = {
    {opt_minixdf, mount_opt_minixdf, opt_flag_set},
    {opt_bsddf, mount_opt_minixdf, opt_flag_clear},
    {opt_grpid, mount_opt_grpid, opt_flag_set},
    {opt_nogrpid, mount_opt_grpid, opt_flag_clear},
    {opt_block_validity, mount_opt_block_validity, opt_flag_set},
    {opt_noblock_validity, mount_opt_block_validity, opt_flag_clear},
    {opt_dioread_nolock, mount_opt_dioread_nolock, opt_flag_set | opt_flag_ext4_only},
    {opt_dioread_lock, mount_opt_dioread_nolock, opt_flag_clear | opt_flag_ext4_only},
    {opt_discard, mount_opt_discard, opt_flag_set},
    {opt_nodiscard, mount_opt_discard, opt_flag_clear},
    {opt_delalloc, mount_opt_delalloc, opt_flag_set | opt_flag_explicit | opt_flag_ext4_only},
    {opt_nodelalloc, mount_opt_delalloc, opt_flag_clear | opt_flag_explicit | opt_flag_ext4_only},
    {opt_journal_checksum, mount_opt_journal_checksum, opt_flag_set | opt_flag_ext4_only},
    {opt_journal_async_commit, mount_opt_journal_async_commit | mount_opt_journal_checksum,
     opt_flag_set | opt_flag_ext4_only},
    {opt_noload, mount_opt_noload, opt_flag_set | opt_flag_not_ext2},
    {opt_err_panic, mount_opt_errors_panic, opt_flag_set | opt_flag_clear_errors},
    {opt_err_ro, mount_opt_errors_remount_ro, opt_flag_set | opt_flag_clear_errors},
    {opt_err_cont, mount_opt_errors_continue, opt_flag_set | opt_flag_clear_errors},
    {opt_data_err_abort, mount_opt_data_err_abort, opt_flag_set | opt_flag_not_ext2},
    {opt_data_err_ignore, mount_opt_data_err_abort, opt_flag_clear | opt_flag_not_ext2},
    {opt_barrier, mount_opt_barrier, opt_flag_set},
    {opt_nobarrier, mount_opt_barrier, opt_flag_clear},
    {opt_noauto_da_alloc, mount_opt_noauto_da_alloc, opt_flag_set},
    {opt_auto_da_alloc, mount_opt_noauto_da_alloc, opt_flag_clear},
    {opt_noinit_itable, mount_opt_init_itable, opt_flag_clear},
    {opt_commit, 0, opt_flag_nonnegative},
    {opt_max_batch_time, 0, opt_flag_nonnegative},
    {opt_min_batch_time, 0, opt_flag_nonnegative},
    {opt_inode_readahead_blks, 0, opt_flag_nonnegative},
    {opt_init_itable, 0, opt_flag_nonnegative},
    {opt_stripe, 0, opt_flag_nonnegative},
    {opt_resuid, 0, opt_flag_nonnegative},
    {opt_resgid, 0, opt_flag_nonnegative},
    {opt_journal_dev, 0, opt_flag_nonnegative},
    {opt_journal_ioprio, 0, opt_flag_nonnegative},
    {opt_data_journal, mount_opt_data_journal, opt_flag_data_mode | opt_flag_not_ext2},
    {opt_data_ordered, mount_opt_data_ordered, opt_flag_data_mode | opt_flag_not_ext2},
    {opt_data_writeback, mount_opt_data_writeback, opt_flag_data_mode | opt_flag_not_ext2},
    {opt_user_xattr, mount_opt_user_xattr, opt_flag_set},
    {opt_nouser_xattr, mount_opt_user_xattr, opt_flag_clear},
    {opt_acl, 0, opt_flag_unsupported},
    {opt_noacl, 0, opt_flag_unsupported},
    {opt_nouid32, mount_opt_nouid32, opt_flag_set},
    {opt_debug, mount_opt_debug, opt_flag_set},
    {opt_quota, mount_opt_quota | usrquota_bits, opt_flag_unsupported},
    {opt_usrquota, mount_opt_quota | usrquota_bits, opt_flag_unsupported},
    {opt_grpquota, mount_opt_quota | grpquota_bits, opt_flag_unsupported},
    {opt_noquota, mount_opt_quota | usrquota_bits | grpquota_bits, opt_flag_unsupported},
    {opt_usrjquota, 0, opt_flag_unsupported},
    {opt_grpjquota, 0, opt_flag_unsupported},
    {opt_offusrjquota, 0, opt_flag_unsupported},
    {opt_offgrpjquota, 0, opt_flag_unsupported},
    {opt_jqfmt_vfsold, 0, opt_flag_unsupported},
    {opt_jqfmt_vfsv0, 0, opt_flag_unsupported},
    {opt_jqfmt_vfsv1, 0, opt_flag_unsupported},
    {opt_max_dir_size_kb, 0, opt_flag_nonnegative},
};

constexpr u32 default_commit_ticks = 5 * HZ;
constexpr u32 default_max_batch_time = 15000;
constexpr u32 default_inode_readahead_blks = 32;
constexpr u32 default_lazyinit_wait_mult = 10;

// A number in any C base filling the text: decimal, 0x hex or 0 octal.
bool parse_number(const char* text, u64* value) {
  u32 base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  } else if (text[0] == '0' && text[1]) {
    base = 8;
    ++text;
  }
  if (!*text) return false;
  u64 v = 0;
  for (; *text; ++text) {
    char c = *text;
    u32 d = c >= '0' && c <= '9' ? static_cast<u32>(c - '0')
            : c >= 'a' && c <= 'f' ? static_cast<u32>(c - 'a' + 10)
            : c >= 'A' && c <= 'F' ? static_cast<u32>(c - 'A' + 10)
                                   : 16;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = v;
  return true;
}

// The token of one piece, with its value when the pattern takes one. A
// piece that matches nothing, or whose number does not read, is opt_err.
opt_token match(const char* piece, u64* value, bool* has_value) {
  *has_value = false;
  for (const opt_pattern& p : patterns) {
    const char* pct = strchr(p.pattern, '%');
    if (!pct) {
      if (!strcmp(piece, p.pattern)) return p.token;
      continue;
    }
    size_t prefix = static_cast<size_t>(pct - p.pattern);
    if (strncmp(piece, p.pattern, prefix)) continue;
    if (pct[1] == 's') return p.token;
    if (!parse_number(piece + prefix, value)) return opt_err;
    *has_value = true;
    return p.token;
  }
  return opt_err;
}

const opt_row* row_of(opt_token token) {
  for (const opt_row& r : rows)
    if (r.token == token) return &r;
  return nullptr;
}

// A "data=" option: the mode of a new mount. A mounted volume keeps its
// mode: only the same one is accepted, and without a journal there is no
// mode to change.
bool set_data_mode(super_block* sb, const mount_request* req, u32 mode) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!req->remount) {
    sbi->s_mount_opt = (sbi->s_mount_opt & ~mount_opt_data_flags) | mode;
    return true;
  }
  if (!sbi->s_journal) {
    ext4_msg(sb, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
    return true;
  }
  if ((sbi->s_mount_opt & mount_opt_data_flags) == mode) return true;
  ext4_msg(sb, KERN_ERR, "Cannot change data mode on remount");
  return false;
}

// The options that fill a value rather than set bits; false refuses the
// option (after its message, if it has one).
bool set_value(super_block* sb, mount_request* req, opt_token token, bool has_value, u32 arg) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  switch (token) {
    case opt_commit:
      // Seconds, kept as ticks: a value the tick counter cannot hold is
      // refused rather than wrapped into a short interval.
      if (arg > 0xFFFFFFFFu / HZ) return false;
      sbi->s_commit_interval = arg ? arg * HZ : default_commit_ticks;
      return true;
    case opt_max_batch_time: sbi->s_max_batch_time = arg ? arg : default_max_batch_time; return true;
    case opt_min_batch_time: sbi->s_min_batch_time = arg; return true;
    case opt_inode_readahead_blks:
      if (arg && (arg > (1u << 30) || (arg & (arg - 1)))) {
        printk(KERN_ERR "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31\n");
        return false;
      }
      sbi->s_inode_readahead_blks = arg;
      return true;
    case opt_init_itable:
      sbi->s_mount_opt |= mount_opt_init_itable;
      sbi->s_lazyinit_wait_mult = has_value ? arg : default_lazyinit_wait_mult;
      return true;
    case opt_stripe: sbi->s_stripe = arg; return true;
    case opt_resuid: sbi->s_reserved_uid = arg; return true;
    case opt_resgid: sbi->s_reserved_gid = arg; return true;
    case opt_journal_dev:
      if (req->remount) {
        ext4_msg(sb, KERN_ERR, "Cannot specify journal on remount");
        return false;
      }
      req->journal_devnum = arg;
      return true;
    case opt_journal_ioprio:
      if (arg > 7) {
        ext4_msg(sb, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
        return false;
      }
      req->journal_ioprio = arg;
      return true;
    case opt_max_dir_size_kb: sbi->s_max_dir_size_kb = arg; return true;
    default: return false;
  }
}

// Options with no row: accepted after their own action; false when the
// piece goes on to the rows.
bool handled_before_rows(super_block* sb, opt_token token, const char* piece) {
  switch (token) {
    case opt_sb: return true;  // the superblock's place was read from the start of the string
    case opt_abort: EXT4_SB(sb)->s_mount_flags |= mount_flag_aborted; return true;
    case opt_i_version: sb->s_flags |= MS_I_VERSION; return true;
    case opt_removed: ext4_msg(sb, KERN_WARNING, "Ignoring removed %s option", piece); return true;
    case opt_nouser_xattr:
    case opt_noacl:
      ext4_msg(sb, KERN_WARNING,
               "Mount option \"%s\" will be removed by %s\n"
               "Contact the set-top box maintainers if you think we should keep it.",
               piece, "3.5");
      return false;
    default: return false;
  }
}

// One piece of the string: true when accepted.
bool handle_option(super_block* sb, mount_request* req, const char* piece) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 value = 0;
  bool has_value;
  opt_token token = match(piece, &value, &has_value);
  if (handled_before_rows(sb, token, piece)) return true;
  const opt_row* row = row_of(token);
  if (!row) {
    ext4_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", piece);
    return false;
  }
  if ((row->flags & opt_flag_not_ext2) && req->kind == ext4_type_kind::ext2) {
    ext4_msg(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext2", piece);
    return false;
  }
  if ((row->flags & opt_flag_not_ext3) && req->kind == ext4_type_kind::ext3) {
    ext4_msg(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext3", piece);
    return false;
  }
  // Read as a signed 32-bit number: what reads as negative is refused,
  // without a message, where only non-negative values make sense.
  s32 arg = static_cast<s32>(static_cast<u32>(value));
  if (has_value && (row->flags & opt_flag_nonnegative) && arg < 0) return false;
  if (row->flags & opt_flag_explicit) sbi->s_mount_opt2 |= mount_opt2_explicit_delalloc;
  if (row->flags & opt_flag_clear_errors) sbi->s_mount_opt &= ~mount_opt_errors_mask;
  if (row->flags & opt_flag_unsupported) {
    ext4_msg(sb, KERN_ERR, "%s option not supported", piece);
    return true;
  }
  if (row->flags & opt_flag_nonnegative) return set_value(sb, req, token, has_value, static_cast<u32>(arg));
  if (row->flags & opt_flag_data_mode) return set_data_mode(sb, req, row->bits);
  s32 on = has_value ? arg : 1;
  if (row->flags & opt_flag_clear) on = !on;
  if (on) sbi->s_mount_opt |= row->bits;
  else sbi->s_mount_opt &= ~row->bits;
  return true;
}

}  // namespace

int parse_options(super_block* sb, char* options, mount_request* req) {
  if (!options) return 1;
  for (char* p = options; p;) {
    char* comma = strchr(p, ',');
    if (comma) *comma = 0;
    bool ok = !*p || handle_option(sb, req, p);
    if (comma) *comma = ',';
    if (!ok) return 0;
    p = comma ? comma + 1 : nullptr;
  }
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 block_size = EXT4_MIN_BLOCK_SIZE << (ext4_le32(sbi->s_disk_super + s_block_size_log) & 31);
  if ((sbi->s_mount_opt & mount_opt_dioread_nolock) && block_size < 4096) {
    ext4_msg(sb, KERN_ERR, "can't mount with dioread_nolock if block size != PAGE_SIZE");
    return 0;
  }
  return 1;
}

namespace {

// The name a row is shown by: its first pattern without a value. Rows
// whose patterns all carry '=' show their first one as it stands.
const char* shown_name(opt_token token) {
  const char* first = nullptr;
  for (const opt_pattern& p : patterns) {
    if (p.token != token) continue;
    if (!strchr(p.pattern, '=')) return p.pattern;
    if (!first) first = p.pattern;
  }
  return first;
}

// The options in force against the reference bits d (the defaults for the
// mount table, nothing for /proc); all_values shows every value.
void _ext4_show_options(seq_file* m, super_block* sb, bool all_values) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  char sep = all_values ? '\n' : ',';
  u32 d = all_values ? 0 : sbi->s_default_mount_opt;
  u32 opt = sbi->s_mount_opt;
  if (sbi->s_sb_location != 1) seq_printf(m, "%csb=%llu", sep, static_cast<unsigned long long>(sbi->s_sb_location));
  for (const opt_row& r : rows) {
    if (!(r.flags & (opt_flag_set | opt_flag_clear)) || (r.flags & opt_flag_clear_errors)) continue;
    if (!((opt ^ d) & r.bits)) continue;
    if ((r.flags & opt_flag_set) && (opt & r.bits) != r.bits) continue;
    if ((r.flags & opt_flag_clear) && (opt & r.bits)) continue;
    seq_printf(m, "%c%s", sep, shown_name(r.token));
  }
  if (all_values || sbi->s_reserved_uid || ext4_le16(es + s_default_reserved_uid))
    seq_printf(m, "%cresuid=%u", sep, sbi->s_reserved_uid);
  if (all_values || sbi->s_reserved_gid || ext4_le16(es + s_default_reserved_gid))
    seq_printf(m, "%cresgid=%u", sep, sbi->s_reserved_gid);
  u16 stored = all_values ? 0 : ext4_le16(es + s_error_behaviour);
  if ((opt & mount_opt_errors_remount_ro) && stored != 2) seq_printf(m, "%cerrors=remount-ro", sep);
  if ((opt & mount_opt_errors_continue) && stored != 1) seq_printf(m, "%cerrors=continue", sep);
  if ((opt & mount_opt_errors_panic) && stored != 3) seq_printf(m, "%cerrors=panic", sep);
  if (all_values || sbi->s_commit_interval != default_commit_ticks)
    seq_printf(m, "%ccommit=%u", sep, sbi->s_commit_interval / HZ);
  if (all_values || sbi->s_min_batch_time) seq_printf(m, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
  if (all_values || sbi->s_max_batch_time != default_max_batch_time)
    seq_printf(m, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
  if (sb->s_flags & MS_I_VERSION) seq_printf(m, "%ci_version", sep);
  if (all_values || sbi->s_stripe) seq_printf(m, "%cstripe=%u", sep, sbi->s_stripe);
  u32 mode = opt & mount_opt_data_flags;
  if (mode != (d & mount_opt_data_flags)) {
    if (mode == mount_opt_data_journal) seq_printf(m, "%cdata=journal", sep);
    else if (mode == mount_opt_data_ordered) seq_printf(m, "%cdata=ordered", sep);
    else if (mode == mount_opt_data_writeback) seq_printf(m, "%cdata=writeback", sep);
  }
  if (all_values || sbi->s_inode_readahead_blks != default_inode_readahead_blks)
    seq_printf(m, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blks);
  if (all_values || ((opt & mount_opt_init_itable) && sbi->s_lazyinit_wait_mult != default_lazyinit_wait_mult))
    seq_printf(m, "%cinit_itable=%u", sep, sbi->s_lazyinit_wait_mult);
  if (all_values || sbi->s_max_dir_size_kb) seq_printf(m, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
}

int options_seq_show(seq_file* m, void*) {
  auto* sb = static_cast<super_block*>(m->priv);
  seq_puts(m, (sb->s_flags & MS_RDONLY) ? "ro" : "rw");
  _ext4_show_options(m, sb, true);
  seq_puts(m, "\n");
  return 0;
}

int options_open_fs(inode* inode, file* f) { return single_open(f, options_seq_show, PDE_DATA(inode)); }

const file_operations ext4_seq_options_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = options_open_fs,
    .release = single_release,
};

}  // namespace

int ext4_show_options(seq_file* m, dentry* root) {
  _ext4_show_options(m, root->d_sb, false);
  return 0;
}

void ext4_options_proc_init(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_proc_dir) proc_create_data("options", 0444, sbi->s_proc_dir, &ext4_seq_options_fops, sb);
}

void ext4_options_proc_release(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_proc_dir) remove_proc_entry("options", sbi->s_proc_dir);
}

}  // namespace zelvo
