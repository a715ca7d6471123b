// Inodes of /proc: the inode record and its cache, inodes made from nodes,
// and the use-counted file operations that let a node's owner go away
// while files of it are open.
#include <zelvo/completion.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "internal.h"

namespace zelvo {

namespace {

kmem_cache* proc_inode_cachep;

void init_once(void* obj) { inode_init_once(&static_cast<proc_inode*>(obj)->vfs_inode); }

void proc_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(i));
}

int proc_delete_dentry(const dentry*) { return 1; }

}  // namespace

inode* proc_alloc_inode(super_block* sb) {
  auto* ei = static_cast<proc_inode*>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
  if (!ei) return nullptr;
  ei->pid = nullptr;
  ei->fd = 0;
  ei->op = nullptr;
  ei->pde = nullptr;
  ei->sysctl = nullptr;
  ei->sysctl_entry = nullptr;
  ei->ns = nullptr;
  ei->ns_ops = nullptr;
  inode* i = &ei->vfs_inode;
  i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
  return i;
}

void proc_destroy_inode(inode* i) { call_rcu_sched(&i->i_rcu, proc_i_callback); }

void proc_evict_inode(inode* i) {
  clear_inode(i);
  proc_inode* ei = PROC_I(i);
  put_pid(ei->pid);
  ei->pid = nullptr;
  if (ei->pde) pde_put(ei->pde);
  ei->pde = nullptr;
  if (ei->ns_ops && ei->ns) static_cast<const proc_ns_operations*>(ei->ns_ops)->put(ei->ns);
  ei->ns = nullptr;
  ctl_table_header* head = ei->sysctl;
  if (head) {
    ei->sysctl = nullptr;
    sysctl_head_put(head);
  }
}

bool use_pde(proc_dir_entry* de) {
  spin_lock(&de->pde_unload_lock);
  bool alive = !pde_is_gone(de);
  if (alive) de->pde_users++;
  spin_unlock(&de->pde_unload_lock);
  return alive;
}

void unuse_pde(proc_dir_entry* de) {
  spin_lock(&de->pde_unload_lock);
  if (--de->pde_users == 0 && de->pde_unload_completion) complete(de->pde_unload_completion);
  spin_unlock(&de->pde_unload_lock);
}

void proc_init_inodecache() {
  if (proc_inode_cachep) return;
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                        SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, init_once);
}

const dentry_operations proc_dentry_operations = {.d_delete = proc_delete_dentry};

// ---- Use-counted operations of regular files --------------------------------------

namespace {

constexpr u32 POLL_DEFAULT_MASK = 0x45;

// Runs fn(fops) as a counted call; gone is returned for a removed node.
template <typename R, typename F>
R with_pde(file* f, R gone, F fn) {
  proc_dir_entry* de = PDE(file_inode(f));
  if (!use_pde(de)) return gone;
  R r = fn(de->proc_fops);
  unuse_pde(de);
  return r;
}

s64 proc_reg_llseek(file* f, s64 offset, int whence) {
  return with_pde<s64>(f, -EINVAL, [&](const file_operations* fo) {
    return fo->llseek ? fo->llseek(f, offset, whence) : default_llseek(f, offset, whence);
  });
}

ssize_t proc_reg_read(file* f, u32 buf, size_t count, s64* ppos) {
  return with_pde<ssize_t>(f, -EIO, [&](const file_operations* fo) -> ssize_t {
    return fo->read ? fo->read(f, buf, count, ppos) : -EIO;
  });
}

ssize_t proc_reg_write(file* f, u32 buf, size_t count, s64* ppos) {
  return with_pde<ssize_t>(f, -EIO, [&](const file_operations* fo) -> ssize_t {
    return fo->write ? fo->write(f, buf, count, ppos) : -EIO;
  });
}

u32 proc_reg_poll(file* f, poll_table* pt) {
  return with_pde<u32>(f, POLL_DEFAULT_MASK,
                       [&](const file_operations* fo) { return fo->poll ? fo->poll(f, pt) : POLL_DEFAULT_MASK; });
}

s32 proc_reg_unlocked_ioctl(file* f, u32 cmd, u32 arg) {
  return with_pde<s32>(f, -ENOTTY, [&](const file_operations* fo) -> s32 {
    return fo->unlocked_ioctl ? fo->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
  });
}

int proc_reg_mmap(file* f, vm_area_struct* vma) {
  return with_pde<int>(f, -EIO, [&](const file_operations* fo) { return fo->mmap ? fo->mmap(f, vma) : -EIO; });
}

int proc_reg_open(inode* ino, file* f) {
  proc_dir_entry* de = PDE(ino);
  auto* pdeo = static_cast<proc_opener*>(kmalloc(sizeof(proc_opener), GFP_KERNEL));
  if (!pdeo) return -ENOMEM;
  spin_lock(&de->pde_unload_lock);
  if (pde_is_gone(de)) {
    spin_unlock(&de->pde_unload_lock);
    kfree(pdeo);
    return -ENOENT;
  }
  de->pde_users++;
  int (*open)(inode*, file*) = de->proc_fops->open;
  int (*release)(inode*, file*) = de->proc_fops->release;
  spin_unlock(&de->pde_unload_lock);
  int rv = open ? open(ino, f) : 0;
  spin_lock(&de->pde_unload_lock);
  if (rv == 0 && release) {
    *pdeo = {.ino = ino, .f = f, .release = release, .lh = {}};
    list_add(&pdeo->lh, &de->pde_openers);
  } else {
    kfree(pdeo);
  }
  spin_unlock(&de->pde_unload_lock);
  unuse_pde(de);
  return rv;
}

proc_opener* find_opener(proc_dir_entry* de, inode* ino, file* f) {
  proc_opener* pdeo;
  list_for_each_entry(pdeo, &de->pde_openers, lh) if (pdeo->ino == ino && pdeo->f == f) return pdeo;
  return nullptr;
}

int proc_reg_release(inode* ino, file* f) {
  proc_dir_entry* de = PDE(ino);
  spin_lock(&de->pde_unload_lock);
  proc_opener* pdeo = find_opener(de, ino, f);
  if (pde_is_gone(de)) {
    if (!pdeo) {
      spin_unlock(&de->pde_unload_lock);
      return 0;
    }
    list_del(&pdeo->lh);
    spin_unlock(&de->pde_unload_lock);
    int rv = pdeo->release(ino, f);
    kfree(pdeo);
    return rv;
  }
  de->pde_users++;
  int (*release)(inode*, file*) = de->proc_fops->release;
  if (pdeo) {
    list_del(&pdeo->lh);
    kfree(pdeo);
  }
  spin_unlock(&de->pde_unload_lock);
  int rv = release ? release(ino, f) : 0;
  unuse_pde(de);
  return rv;
}

}  // namespace

const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
};

inode* proc_get_inode(super_block* sb, proc_dir_entry* de) {
  inode* ino = new_inode_pseudo(sb);
  if (!ino) {
    pde_put(de);
    return nullptr;
  }
  ino->i_ino = de->low_ino;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  PROC_I(ino)->pde = de;
  if (de->mode) {
    ino->i_mode = de->mode;
    ino->i_uid = de->uid;
    ino->i_gid = de->gid;
  }
  if (de->size) ino->i_size = de->size;
  if (de->nlink) ino->i_nlink = de->nlink;
  if (de->proc_iops) ino->i_op = de->proc_iops;
  if (de->proc_fops) ino->i_fop = S_ISREG(ino->i_mode) ? &proc_reg_file_ops : de->proc_fops;
  return ino;
}

}  // namespace zelvo
