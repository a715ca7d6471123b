// /proc/locks: one numbered line per active lock, newest first, each
// followed by the requests blocked on it. The whole listing is taken under
// file_lock_lock so that it is one consistent picture.
#include <zelvo/filelock.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "locks_internal.h"

namespace zelvo {

namespace {

const char* posix_class(const file_lock* fl) {
  inode* inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  if (!inode) return "*NOINODE*";
  return mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ";
}

void show_class(seq_file* f, const file_lock* fl) {
  if (IS_POSIX(fl)) {
    seq_printf(f, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ", posix_class(fl));
  } else if (IS_FLOCK(fl)) {
    seq_printf(f, "%s", (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
  } else if (IS_LEASE(fl)) {
    seq_printf(f, "LEASE  ");
    if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING)) {
      seq_printf(f, "BREAKING  ");
    } else if (fl->fl_file) {
      seq_printf(f, "ACTIVE    ");
    } else {
      seq_printf(f, "BREAKER   ");
    }
  } else {
    seq_printf(f, "UNKNOWN UNKNOWN  ");
  }
}

const char* type_name(const file_lock* fl) {
  if (fl->fl_type & LOCK_MAND) {
    if ((fl->fl_type & LOCK_READ) && (fl->fl_type & LOCK_WRITE)) return "RW   ";
    if (fl->fl_type & LOCK_READ) return "READ ";
    if (fl->fl_type & LOCK_WRITE) return "WRITE";
    return "NONE ";
  }
  if (IS_LEASE(fl) && (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING)))
    return fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
  return fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
}

void lock_get_status(seq_file* f, const file_lock* fl, s64 id, const char* pfx) {
  seq_printf(f, "%lld:%s ", static_cast<long long>(id), pfx);
  show_class(f, fl);
  seq_printf(f, "%s ", type_name(fl));
  s32 pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : fl->fl_pid;
  inode* inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  if (inode) {
    u32 dev = inode->i_sb->s_dev;
    seq_printf(f, "%d %02x:%02x:%ld ", pid, dev >> 20, dev & 0xFFFFF, static_cast<long>(inode->i_ino));
  } else {
    seq_printf(f, "%d <none>:0 ", pid);
  }
  if (IS_POSIX(fl)) {
    if (fl->fl_end == OFFSET_MAX) {
      seq_printf(f, "%lld EOF\n", static_cast<long long>(fl->fl_start));
    } else {
      seq_printf(f, "%lld %lld\n", static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
    }
  } else {
    seq_printf(f, "0 EOF\n");
  }
}

int locks_show(seq_file* f, void* v) {
  auto* fl = list_entry(static_cast<list_head*>(v), file_lock, fl_link);
  s64 id = *static_cast<s64*>(f->priv);
  lock_get_status(f, fl, id, "");
  file_lock* waiter;
  list_for_each_entry(waiter, &fl->fl_block, fl_block) lock_get_status(f, waiter, id, " ->");
  return 0;
}

void* locks_start(seq_file* f, s64* pos) {
  auto* iter = static_cast<s64*>(f->priv);
  *iter = *pos + 1;
  lock_flocks();
  return seq_list_start(&file_lock_list, *pos);
}

void* locks_next(seq_file* f, void* v, s64* pos) {
  auto* iter = static_cast<s64*>(f->priv);
  ++*iter;
  return seq_list_next(v, &file_lock_list, pos);
}

void locks_stop(seq_file*, void*) { unlock_flocks(); }

const seq_operations locks_seq_operations = {
    .start = locks_start, .stop = locks_stop, .next = locks_next, .show = locks_show};

int locks_open(inode*, file* filp) { return seq_open_private(filp, &locks_seq_operations, sizeof(s64)); }

const file_operations proc_locks_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = locks_open, .release = seq_release_private};

}  // namespace

int proc_locks_init() {
  static bool created;
  if (created) return 0;
  created = true;
  proc_create("locks", 0, nullptr, &proc_locks_operations);
  return 0;
}
device_initcall(proc_locks_init);

}  // namespace zelvo
