// /proc/sys: directories and files over the sysctl registry. Every
// operation enters the header of its table first, so that unregistration
// waits for it and a table being unregistered answers ENOENT.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>

#include "internal.h"
#include "proc_sysctl_internal.h"

namespace zelvo {

namespace {

constexpr u32 POLL_DEFAULT = 0x45;  // readable, writable, normal data
constexpr u32 POLL_CHANGED = 0x4B;  // readable, normal data, error, priority
constexpr u32 POLL_GONE = 0x18;     // error and hang-up
constexpr u32 WALK_RCU = 0x40;      // the lockless walk of the path lookup

extern const inode_operations proc_sys_dir_operations;
extern const inode_operations proc_sys_inode_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const file_operations proc_sys_file_operations;
extern const dentry_operations proc_sys_dentry_operations;

// The header of the inode's table (null for /proc/sys itself: the main
// root's directory), entered.
ctl_table_header* grab_header(inode* i) { return sysctl_head_grab(PROC_I(i)->sysctl); }

inode* proc_sys_make_inode(super_block* sb, ctl_table_header* head, ctl_table* table) {
  inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  sysctl_head_get(head);
  proc_inode* ei = PROC_I(ino);
  ei->sysctl = head;
  ei->sysctl_entry = table;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  ino->i_mode = table->mode;
  if (S_ISDIR(table->mode)) {
    ino->i_mode |= S_IFDIR;
    ino->i_op = &proc_sys_dir_operations;
    ino->i_fop = &proc_sys_dir_file_operations;
  } else {
    ino->i_mode |= S_IFREG;
    ino->i_op = &proc_sys_inode_operations;
    ino->i_fop = &proc_sys_file_operations;
  }
  return ino;
}

dentry* proc_sys_lookup(inode* dir, dentry* d, u32) {
  ctl_table_header* head = grab_header(dir);
  if (IS_ERR(head)) return static_cast<dentry*>(static_cast<void*>(head));
  ctl_table_header* h = nullptr;
  ctl_table* p = sysctl_lookup_row(head, d->d_name.name, d->d_name.len, &h);
  void* err = ERR_PTR(-ENOENT);
  if (p) {
    inode* ino = proc_sys_make_inode(dir->i_sb, h, p);
    err = ERR_PTR(-ENOMEM);
    if (ino) {
      err = nullptr;
      d_set_d_op(d, &proc_sys_dentry_operations);
      d_add(d, ino);
    }
    sysctl_head_finish(h);
  }
  sysctl_head_finish(head);
  return static_cast<dentry*>(err);
}

// Emits one row, making its dentry and inode when they are not cached:
// 0 when emitted, 1 when the callback refused, or -ENOMEM.
int proc_sys_fill_cache(file* f, void* dirent, filldir_t filldir, ctl_table_header* head, ctl_table* table) {
  dentry* dir = f->f_path.dentry;
  hashed_name qname = {0, static_cast<u32>(strlen(table->procname)), table->procname};
  dentry* child = d_hash_and_lookup(dir, &qname);
  if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
  if (!child) {
    child = d_alloc(dir, &qname);
    if (!child) return -ENOMEM;
    inode* ino = proc_sys_make_inode(dir->d_sb, head, table);
    if (!ino) {
      dput(child);
      return -ENOMEM;
    }
    d_set_d_op(child, &proc_sys_dentry_operations);
    d_add(child, ino);
  }
  inode* ino = child->d_inode;
  int refused = filldir(dirent, qname.name, static_cast<int>(qname.len), f->f_pos, ino->i_ino, ino->i_mode >> 12);
  dput(child);
  return refused ? 1 : 0;
}

int proc_sys_readdir(file* f, void* dirent, filldir_t filldir) {
  inode* ino = file_inode(f);
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  if (f->f_pos == 0) {
    if (filldir(dirent, ".", 1, 0, ino->i_ino, S_IFDIR >> 12)) goto out;
    f->f_pos = 1;
  }
  if (f->f_pos == 1) {
    if (filldir(dirent, "..", 2, 1, f->f_path.dentry->d_parent->d_inode->i_ino, S_IFDIR >> 12)) goto out;
    f->f_pos = 2;
  }
  {
    s64 pos = 2;
    ctl_table_header* h = nullptr;
    for (ctl_table* entry = sysctl_first_row(head, &h); entry; entry = sysctl_next_row(&h, entry), ++pos) {
      if (pos < f->f_pos) continue;
      ctl_table_header* target_head = sysctl_head_grab(h);
      ctl_table* target = entry;
      if (!IS_ERR(target_head) && S_ISLNK(entry->mode)) target = sysctl_resolve_link(&target_head, entry);
      if (IS_ERR(target_head) || !target) continue;  // a link whose target is gone is left out
      int res = proc_sys_fill_cache(f, dirent, filldir, target_head, target);
      sysctl_head_finish(target_head);
      if (res) {
        sysctl_head_finish(h);
        break;
      }
      f->f_pos = pos + 1;
    }
  }
out:
  sysctl_head_finish(head);
  return 1;
}

int proc_sys_permission(inode* ino, int mask) {
  if ((mask & MAY_EXEC) && S_ISREG(ino->i_mode)) return -EACCES;
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  int error;
  if (!table)
    error = (mask & MAY_WRITE) ? -EACCES : 0;
  else
    error = sysctl_perm(head->root, table, mask & (MAY_READ | MAY_WRITE | MAY_EXEC));
  sysctl_head_finish(head);
  return error;
}

ssize_t proc_sys_read(file* f, u32 buf, size_t count, s64* ppos) {
  proc_inode* ei = PROC_I(file_inode(f));
  return proc_sys_call_handler(ei->sysctl, ei->sysctl_entry, buf, count, ppos, 0);
}

ssize_t proc_sys_write(file* f, u32 buf, size_t count, s64* ppos) {
  proc_inode* ei = PROC_I(file_inode(f));
  return proc_sys_call_handler(ei->sysctl, ei->sysctl_entry, buf, count, ppos, 1);
}

// The event count a poller saw last is kept in the file.
int proc_sys_open(inode* ino, file* f) {
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return static_cast<int>(PTR_ERR(head));
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  if (table->poll) f->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(atomic_read(&table->poll->event)));
  sysctl_head_finish(head);
  return 0;
}

// A row with a poll record reports each change of its event count once.
u32 proc_sys_poll(file* f, poll_table* wait) {
  inode* ino = file_inode(f);
  ctl_table_header* head = grab_header(ino);
  if (IS_ERR(head)) return POLL_GONE;
  ctl_table* table = PROC_I(ino)->sysctl_entry;
  u32 ret = POLL_DEFAULT;
  if (table->proc_handler && table->poll) {
    poll_wait(f, &table->poll->wait, wait);
    auto seen = static_cast<int>(reinterpret_cast<uintptr_t>(f->private_data));
    int now = atomic_read(&table->poll->event);
    if (seen != now) {
      f->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(now));
      ret = POLL_CHANGED;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

int proc_sys_revalidate(dentry* d, u32 flags) {
  if (flags & WALK_RCU) return -ECHILD;
  return !sysctl_header_gone(PROC_I(d->d_inode)->sysctl);
}

int proc_sys_delete(const dentry* d) { return sysctl_header_gone(PROC_I(d->d_inode)->sysctl); }

const inode_operations proc_sys_dir_operations = {.lookup = proc_sys_lookup, .permission = proc_sys_permission};

const inode_operations proc_sys_inode_operations = {.permission = proc_sys_permission};

const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_sys_readdir,
};

const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_delete = proc_sys_delete,
};

}  // namespace

void proc_sys_mkdir() {
  proc_dir_entry* sys = proc_mkdir("sys", nullptr);
  if (!sys) return;
  sys->proc_iops = &proc_sys_dir_operations;
  sys->proc_fops = &proc_sys_dir_file_operations;
  sys->nlink = 0;  // the inodes keep their own link counts
}

void proc_sys_init() {
  proc_sys_mkdir();
  sysctl_init();
}

}  // namespace zelvo
