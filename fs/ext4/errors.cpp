// How ext4 reports trouble: the message and warning printers, the error
// routines that print a report, record it in the superblock's error area
// and apply the volume's error behaviour (carry on, stop the journal and
// turn read-only, or halt), the forced abort, and the daily reminder of
// the errors a volume has recorded.
#include "ext4.h"

#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "../jbd2/jbd2.h"

namespace zelvo {

namespace {

constexpr u32 error_function_len = 32;
constexpr u32 daily_report_ticks = 24u * 60 * 60 * HZ;


// The function name into a 32-byte field: copying stops after the
// terminating NUL, so a longer earlier name keeps its tail past it, and
// a name of 32 characters or more fills the field without one.
void put_function_name(u8* field, const char* function) {
  for (u32 i = 0; i < error_function_len; ++i) {
    field[i] = static_cast<u8>(function[i]);
    if (!function[i]) break;
  }
}

// Notes the error in the in-memory superblock; the caller has set the
// last inode and block when it knows them. The first error also takes
// the first-error fields, and starts the daily reminder.
void __save_error_info(super_block* sb, const char* function, u32 line) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  sbi->s_mount_state |= fs_state_error;
  ext4_put_le16(es + s_fs_state, static_cast<u16>(ext4_le16(es + s_fs_state) | fs_state_error));
  ext4_put_le32(es + s_last_error_time, get_seconds());
  put_function_name(es + s_last_error_function, function);
  ext4_put_le32(es + s_last_error_line, line);
  if (!ext4_le32(es + s_first_error_time)) {
    ext4_put_le32(es + s_first_error_time, ext4_le32(es + s_last_error_time));
    put_function_name(es + s_first_error_function, function);
    ext4_put_le32(es + s_first_error_line, line);
    ext4_put_le32(es + s_first_error_inode, ext4_le32(es + s_last_error_inode));
    memcpy(es + s_first_error_block, es + s_last_error_block, 8);
  }
  if (!ext4_le32(es + s_error_count)) mod_timer(&sbi->s_error_report_timer, jiffies + daily_report_ticks);
  ext4_put_le32(es + s_error_count, ext4_le32(es + s_error_count) + 1);
}

// Records the error and writes it home at once, past the journal: the
// journal may be what failed, and the error must outlive the mount.
void save_error_info(super_block* sb, const char* function, u32 line) {
  __save_error_info(sb, function, line);
  ext4_commit_super_home(sb, true);
}

void set_last_error_place(super_block* sb, u32 ino, u64 block) {
  u8* es = EXT4_SB(sb)->s_disk_super;
  ext4_put_le32(es + s_last_error_inode, ino);
  ext4_put_le32(es + s_last_error_block, static_cast<u32>(block));
  ext4_put_le32(es + s_last_error_block + 4, static_cast<u32>(block >> 32));
}

// Stops the volume: no journal start succeeds from now on, and the volume
// stays read-only for the rest of the mount.
void stop_volume(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  sbi->s_mount_flags |= mount_flag_aborted;
  if (sbi->s_journal) jbd2_journal_abort(sbi->s_journal, -EIO);
}

// The volume's error behaviour. A read-only volume has nothing left to
// protect, so the behaviour is applied once.
void ext4_handle_error(super_block* sb) {
  if (sb->s_flags & MS_RDONLY) return;
  u32 opt = EXT4_SB(sb)->s_mount_opt;
  if (!(opt & mount_opt_errors_continue)) stop_volume(sb);
  if (opt & mount_opt_errors_remount_ro) {
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
    sb->s_flags |= MS_RDONLY;
  }
  if (opt & mount_opt_errors_panic) panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
}

}  // namespace

void ext4_msg(super_block* sb, const char* level, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  printk("%sEXT4-fs (%s): %s\n", level, sb->s_id, text);
}

void __ext4_warning(super_block* sb, const char* function, u32 line, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%u: %s\n", sb->s_id, function, line, text);
}

void __ext4_error(super_block* sb, const char* function, u32 line, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: comm %s: %s\n", sb->s_id, function, line,
         get_current()->comm, text);
  save_error_info(sb, function, line);
  ext4_handle_error(sb);
}

void __ext4_error_inode(inode* inode, const char* function, u32 line, u64 block, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  super_block* sb = inode->i_sb;
  set_last_error_place(sb, inode->i_ino, block);
  save_error_info(sb, function, line);
  if (block)
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%u: block %llu: comm %s: %s\n", sb->s_id, function,
           line, inode->i_ino, static_cast<unsigned long long>(block), get_current()->comm, text);
  else
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%u: comm %s: %s\n", sb->s_id, function, line,
           inode->i_ino, get_current()->comm, text);
  ext4_handle_error(sb);
}

void __ext4_error_file(file* file, const char* function, u32 line, u64 block, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  inode* inode = file->f_inode;
  super_block* sb = inode->i_sb;
  // Only the inode: the block of the last error stays what it was.
  ext4_put_le32(EXT4_SB(sb)->s_disk_super + s_last_error_inode, inode->i_ino);
  save_error_info(sb, function, line);
  char pathbuf[80];
  char* path = d_path(&file->f_path, pathbuf, sizeof pathbuf);
  if (IS_ERR_OR_NULL(path)) path = const_cast<char*>("(unknown)");
  if (block)
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%u: block %llu: comm %s: path %s: %s\n", sb->s_id,
           function, line, inode->i_ino, static_cast<unsigned long long>(block), get_current()->comm, path, text);
  else
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%u: comm %s: path %s: %s\n", sb->s_id, function,
           line, inode->i_ino, get_current()->comm, path, text);
  ext4_handle_error(sb);
}

const char* ext4_decode_error(super_block* sb, int errno_value, char nbuf[16]) {
  switch (errno_value) {
    case -ENOMEM: return "Out of memory";
    case -EIO: return "IO failure";
    case -EROFS: {
      jbd2_journal* j = sb ? EXT4_SB(sb)->s_journal : nullptr;
      if (!sb || (j && is_journal_aborted(j))) return "Journal has aborted";
      return "Readonly filesystem";
    }
    default:
      if (!nbuf) return nullptr;
      snprintf(nbuf, 16, "error %d", errno_value < 0 ? -errno_value : errno_value);
      return nbuf;
  }
}

void __ext4_std_error(super_block* sb, const char* function, u32 line, int errno_value) {
  // A read-only volume refusing a task that is not inside a journal
  // handle is no fault of the volume's: nothing to report.
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (errno_value == -EROFS && (sb->s_flags & MS_RDONLY) && !(j && jbd2_journal_current_handle(j))) return;
  char nbuf[16];
  const char* words = ext4_decode_error(sb, errno_value, nbuf);
  printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%u: %s\n", sb->s_id, function, line, words ? words : "");
  save_error_info(sb, function, line);
  ext4_handle_error(sb);
}

void __ext4_abort(super_block* sb, const char* function, u32 line, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  save_error_info(sb, function, line);
  printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: %s\n", sb->s_id, function, line, text);
  // Whatever the error behaviour: the volume stops and turns read-only.
  if (!(sb->s_flags & MS_RDONLY)) {
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
    sb->s_flags |= MS_RDONLY;
    stop_volume(sb);
    save_error_info(sb, function, line);
  }
  if (EXT4_SB(sb)->s_mount_opt & mount_opt_errors_panic) panic("EXT4-fs panic from previous error\n");
}

namespace {

// One line of the daily report: where the first or the last error was.
void print_error_place(super_block* sb, const char* which, u32 time, const u8* function, u32 line, u32 ino, u64 block) {
  char text[160];
  u32 n = static_cast<u32>(snprintf(text, sizeof text, "EXT4-fs (%s): %s error at %u: %.*s:%u", sb->s_id, which, time,
                                    static_cast<int>(error_function_len), reinterpret_cast<const char*>(function), line));
  if (n < sizeof text && ino) n += static_cast<u32>(snprintf(text + n, sizeof text - n, ": inode %u", ino));
  if (n < sizeof text && block)
    snprintf(text + n, sizeof text - n, ": block %llu", static_cast<unsigned long long>(block));
  printk(KERN_NOTICE "%s\n", text);
}

u64 le64_at(const u8* p) { return ext4_le32(p) | static_cast<u64>(ext4_le32(p + 4)) << 32; }

}  // namespace

void print_daily_error_info(unsigned long data) {
  auto* sb = reinterpret_cast<super_block*>(data);
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  u32 count = ext4_le32(es + s_error_count);
  if (count) ext4_msg(sb, KERN_NOTICE, "error count: %u", count);
  if (ext4_le32(es + s_first_error_time))
    print_error_place(sb, "initial", ext4_le32(es + s_first_error_time), es + s_first_error_function,
                      ext4_le32(es + s_first_error_line), ext4_le32(es + s_first_error_inode),
                      le64_at(es + s_first_error_block));
  if (ext4_le32(es + s_last_error_time))
    print_error_place(sb, "last", ext4_le32(es + s_last_error_time), es + s_last_error_function,
                      ext4_le32(es + s_last_error_line), ext4_le32(es + s_last_error_inode),
                      le64_at(es + s_last_error_block));
  mod_timer(&sbi->s_error_report_timer, jiffies + daily_report_ticks);
}

}  // namespace zelvo
