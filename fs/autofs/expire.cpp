// autofs expiry: choosing an idle mount of an instance, asking the daemon
// to unmount it, and holding off walkers while that happens.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/string.h>

#include "autofs_i.h"

namespace zelvo {

namespace {

// Whether the entry's timeout has run out (always with the immediate flag);
// a yes restarts its clock so that a failed expire is not retried at once.
bool autofs4_can_expire(dentry* d, unsigned long timeout, int do_now, unsigned long now) {
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return false;
  if (!do_now) {
    if (!timeout || static_cast<long>(now - (ino->last_used + timeout)) < 0) return false;
  }
  ino->last_used = now;
  return true;
}

// Whether the mount on top of (mnt, d) is busy: in use beyond its own
// references, a nested indirect instance, or nothing mounted at all.
bool autofs4_mount_busy(vfsmount* mnt, dentry* d) {
  path p = {mntget(mnt), dget(d)};
  bool busy = true;
  if (follow_down_one(&p)) {
    if (p.dentry->d_sb->s_magic == AUTOFS_SUPER_MAGIC &&
        autofs4_sbi(p.dentry->d_sb)->type == AUTOFS_TYPE_INDIRECT) {
      busy = true;
    } else if (may_umount_tree(p.mnt)) {
      busy = false;
    } else if (autofs_info* ino = autofs4_dentry_ino(d)) {
      ino->last_used = jiffies;
    }
  }
  dput(p.dentry);
  mntput(p.mnt);
  return busy;
}

// Flags the entry expiring and returns it (the caller's reference goes
// with it).
dentry* choose(dentry* d) {
  autofs_info* ino = autofs4_dentry_ino(d);
  ino->flags |= AUTOFS_INF_EXPIRING;
  init_completion(&ino->expire_complete);
  return d;
}

// The positive descendant of root that follows prev in pre-order, or
// none. A negative entry has no children, so it is simply stepped over.
dentry* next_positive(dentry* prev, dentry* root) {
  dentry* p = prev;
  list_head* next = p->d_subdirs.next;
  for (;;) {
    while (next == &p->d_subdirs) {
      // p's children are done: go on after p.
      if (p == root) return nullptr;
      next = p->d_child.next;
      p = p->d_parent;
    }
    dentry* d = list_entry(next, dentry, d_child);
    if (d->d_inode && !d_unhashed(d)) return d;
    next = d->d_child.next;
  }
}

// Whether a tree of mounts below the directory top (not itself a mount
// point) is in use: a busy mount anywhere in it, or a directory in it held
// beyond the references of its own entries (a walk or a working directory
// inside). The scan holds one reference of its own on top. A tree not in
// use is still busy until top may expire.
bool autofs4_tree_busy(vfsmount* mnt, dentry* top, unsigned long timeout, int do_now, unsigned long now) {
  autofs_info* top_ino = autofs4_dentry_ino(top);
  for (dentry* p = top; p; p = next_positive(p, top)) {
    if (d_mountpoint(p)) {
      if (autofs4_mount_busy(mnt, p)) {
        top_ino->last_used = jiffies;
        return true;
      }
      continue;
    }
    autofs_info* ino = autofs4_dentry_ino(p);
    if (!ino) continue;
    u32 own = static_cast<u32>(atomic_read(&ino->count)) + (p == top ? 1 : 0);
    if (p->d_count > own) {
      top_ino->last_used = jiffies;
      return true;
    }
  }
  return !autofs4_can_expire(top, timeout, do_now, now);
}

// With the leaves flag: the first mount below parent (in pre-order) that
// is idle and may expire, with a reference; or none.
dentry* autofs4_check_leaves(vfsmount* mnt, dentry* parent, unsigned long timeout, int do_now, unsigned long now) {
  for (dentry* p = parent; p; p = next_positive(p, parent)) {
    if (d_mountpoint(p) && !autofs4_mount_busy(mnt, p) && autofs4_can_expire(p, timeout, do_now, now)) return dget(p);
  }
  return nullptr;
}

// What an indirect scan takes of one child of the root (fs_lock held):
// the entry to expire with a reference of its own, or none.
dentry* indirect_candidate(vfsmount* mnt, dentry* d, autofs_sbi* sbi, int how, unsigned long now) {
  autofs_info* ino = autofs4_dentry_ino(d);
  int do_now = how & AUTOFS_EXP_IMMEDIATE;
  if (ino->flags & AUTOFS_INF_PENDING) return nullptr;
  if (d_mountpoint(d)) {
    bool take = !autofs4_mount_busy(mnt, d) && autofs4_can_expire(d, sbi->expire_timeout, do_now, now);
    return take ? dget(d) : nullptr;
  }
  if (S_ISLNK(d->d_inode->i_mode)) return autofs4_can_expire(d, sbi->expire_timeout, do_now, now) ? dget(d) : nullptr;
  if (simple_empty(d)) return nullptr;
  // A tree of mounts below a directory; a walk standing on the directory
  // itself keeps it.
  if (d->d_count > static_cast<u32>(atomic_read(&ino->count)) + 1) return nullptr;
  if (how & AUTOFS_EXP_LEAVES) return autofs4_check_leaves(mnt, d, sbi->expire_timeout, do_now, now);
  return autofs4_tree_busy(mnt, d, sbi->expire_timeout, do_now, now) ? nullptr : dget(d);
}

dentry* autofs4_expire_direct(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how) {
  dentry* root = dget(sb->s_root);
  if (!root) return nullptr;
  unsigned long now = jiffies;
  int do_now = how & AUTOFS_EXP_IMMEDIATE;
  autofs_info* ino = autofs4_dentry_ino(root);
  spin_lock(&sbi->fs_lock);
  dentry* chosen = nullptr;
  if (!(ino->flags & AUTOFS_INF_PENDING)) {
    if (!may_umount_tree(mnt)) ino->last_used = jiffies;
    else if (autofs4_can_expire(root, sbi->expire_timeout, do_now, now)) chosen = choose(root);
  }
  spin_unlock(&sbi->fs_lock);
  if (!chosen) dput(root);
  return chosen;
}

dentry* autofs4_expire_indirect(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how) {
  dentry* root = sb->s_root;
  unsigned long now = jiffies;
  dentry* d;
  list_for_each_entry(d, &root->d_subdirs, d_child) {
    if (!d->d_inode || d_unhashed(d) || !autofs4_dentry_ino(d)) continue;
    dget(d);
    spin_lock(&sbi->fs_lock);
    dentry* expired = indirect_candidate(mnt, d, sbi, how, now);
    if (expired) {
      choose(expired);
      // The next scan of that directory starts after the chosen entry.
      list_move(&expired->d_parent->d_subdirs, &expired->d_child);
      spin_unlock(&sbi->fs_lock);
      dput(d);
      return expired;
    }
    spin_unlock(&sbi->fs_lock);
    dput(d);
  }
  return nullptr;
}

void end_expire(autofs_sbi* sbi, dentry* d) {
  autofs_info* ino = autofs4_dentry_ino(d);
  spin_lock(&sbi->fs_lock);
  ino->flags &= ~AUTOFS_INF_EXPIRING;
  complete_all(&ino->expire_complete);
  spin_unlock(&sbi->fs_lock);
}

}  // namespace

int autofs4_expire_wait(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return 0;
  spin_lock(&sbi->fs_lock);
  if (ino->flags & AUTOFS_INF_EXPIRING) {
    spin_unlock(&sbi->fs_lock);
    int status = autofs4_wait(sbi, d, NFY_NONE);
    wait_for_completion(&ino->expire_complete);
    if (d_unhashed(d)) return -EAGAIN;
    return status;
  }
  spin_unlock(&sbi->fs_lock);
  return 0;
}

int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how) {
  dentry* d = autofs_type_trigger(sbi->type) ? autofs4_expire_direct(sb, mnt, sbi, how)
                                             : autofs4_expire_indirect(sb, mnt, sbi, how);
  if (!d) return -EAGAIN;
  // The daemon unmounts and answers.
  int ret = autofs4_wait(sbi, d, NFY_EXPIRE);
  end_expire(sbi, d);
  dput(d);
  return ret;
}

int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, u32 uaddr) {
  autofs_packet_expire pkt;
  memset(&pkt, 0, sizeof pkt);
  pkt.hdr.proto_version = sbi->version;
  pkt.hdr.type = autofs_ptype_expire;
  dentry* d = autofs4_expire_indirect(sb, mnt, sbi, 0);
  if (!d) return -EAGAIN;
  pkt.len = static_cast<s32>(d->d_name.len);
  memcpy(pkt.name, d->d_name.name, d->d_name.len);
  int ret = copy_to_user(uaddr, &pkt, sizeof pkt) ? -EFAULT : 0;
  end_expire(sbi, d);
  dput(d);
  return ret;
}

int autofs4_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, u32 arg) {
  int how = 0;
  if (arg && copy_from_user(&how, arg, sizeof how)) return -EFAULT;
  return autofs4_do_expire_multi(sb, mnt, sbi, how);
}

bool autofs4_may_umount(vfsmount* mnt) { return may_umount(mnt) != 0; }

}  // namespace zelvo
