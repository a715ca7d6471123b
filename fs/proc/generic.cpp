// The tree of /proc nodes: creating, registering and removing nodes,
// inode numbers, and lookup and listing of a directory's children.
#include <zelvo/completion.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

spinlock proc_subdir_lock;

namespace {

spinlock proc_inum_lock;
ida proc_inum_ida;

constexpr u32 PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr int PROC_DYNAMIC_IDS = 0x10000000;

bool name_is(const proc_dir_entry* de, const char* name, size_t len) {
  return de->namelen == len && !memcmp(de->name, name, len);
}

// Walks the directories of a relative path; the leaf name and its parent
// on success. Called under proc_subdir_lock.
int xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual) {
  proc_dir_entry* de = *ret ? *ret : &proc_root;
  const char* cp = name;
  for (const char* next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
    size_t len = static_cast<size_t>(next - cp);
    proc_dir_entry* child = de->subdir;
    while (child && !name_is(child, cp, len)) child = child->next;
    if (!child) {
      printk(KERN_WARNING "name '%s'\n", name);
      return -ENOENT;
    }
    de = child;
  }
  *residual = cp;
  *ret = de;
  return 0;
}

proc_dir_entry* proc_create_node(proc_dir_entry** parent, const char* name, u16 mode, u32 nlink) {
  if (!name || !*name) return nullptr;
  const char* leaf;
  spin_lock(&proc_subdir_lock);
  int err = xlate_proc_name(name, parent, &leaf);
  spin_unlock(&proc_subdir_lock);
  if (err) return nullptr;
  size_t len = strlen(leaf);
  if (strchr(leaf, '/') || len > 255 || !len) return nullptr;
  auto* ent = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL));
  if (!ent) return nullptr;
  ent->name = reinterpret_cast<char*>(ent + 1);
  memcpy(ent->name, leaf, len + 1);
  ent->namelen = static_cast<u8>(len);
  ent->mode = mode;
  ent->nlink = nlink;
  atomic_set(&ent->count, 1);
  spin_lock_init(&ent->pde_unload_lock);
  INIT_LIST_HEAD(&ent->pde_openers);
  return ent;
}

int proc_register(proc_dir_entry* dir, proc_dir_entry* dp) {
  int err = proc_alloc_inum(&dp->low_ino);
  if (err) return err;
  if (S_ISDIR(dp->mode)) {
    if (!dp->proc_iops) {
      dp->proc_fops = &proc_dir_operations;
      dp->proc_iops = &proc_dir_inode_operations;
    }
    dir->nlink++;
  } else if (S_ISLNK(dp->mode)) {
    if (!dp->proc_iops) dp->proc_iops = &proc_link_inode_operations;
  } else if (S_ISREG(dp->mode)) {
    if (!dp->proc_fops) dp->proc_fops = &proc_file_operations;
    if (!dp->proc_iops) dp->proc_iops = &proc_file_inode_operations;
  }
  spin_lock(&proc_subdir_lock);
  for (proc_dir_entry* tmp = dir->subdir; tmp; tmp = tmp->next) {
    if (!strcmp(tmp->name, dp->name)) {
      printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
      break;
    }
  }
  dp->next = dir->subdir;
  dp->parent = dir;
  dir->subdir = dp;
  spin_unlock(&proc_subdir_lock);
  return 0;
}

// Registers a node just created, or frees it.
proc_dir_entry* register_or_free(proc_dir_entry* parent, proc_dir_entry* ent) {
  if (!ent) return nullptr;
  if (proc_register(parent, ent)) {
    if (S_ISLNK(ent->mode)) kfree(ent->data);
    kfree(ent);
    return nullptr;
  }
  return ent;
}

// Stops new calls into the node, waits for running ones and releases the
// files still open on it.
void entry_rundown(proc_dir_entry* de) {
  completion c;
  spin_lock(&de->pde_unload_lock);
  de->proc_fops = nullptr;
  if (de->pde_users > 0) {
    if (!de->pde_unload_completion) {
      init_completion(&c);
      de->pde_unload_completion = &c;
    }
    completion* wait = de->pde_unload_completion;
    spin_unlock(&de->pde_unload_lock);
    wait_for_completion(wait);
    spin_lock(&de->pde_unload_lock);
  }
  while (!list_empty(&de->pde_openers)) {
    proc_opener* op = list_entry(de->pde_openers.next, proc_opener, lh);
    list_del(&op->lh);
    spin_unlock(&de->pde_unload_lock);
    op->release(op->ino, op->f);
    kfree(op);
    spin_lock(&de->pde_unload_lock);
  }
  spin_unlock(&de->pde_unload_lock);
}

// Unlinks the child named leaf from parent; under proc_subdir_lock.
proc_dir_entry* unlink_child(proc_dir_entry* parent, const char* leaf) {
  size_t len = strlen(leaf);
  for (proc_dir_entry** p = &parent->subdir; *p; p = &(*p)->next) {
    if (!name_is(*p, leaf, len)) continue;
    proc_dir_entry* de = *p;
    *p = de->next;
    de->next = nullptr;
    return de;
  }
  return nullptr;
}

// Runs a node down once it is out of the tree and fixes the link counts.
void detach_counts(proc_dir_entry* de) {
  entry_rundown(de);
  if (S_ISDIR(de->mode)) de->parent->nlink--;
  de->nlink = 0;
}

}  // namespace

int proc_alloc_inum(u32* inum) {
  int id;
  while (true) {
    if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL)) return -ENOMEM;
    u32 flags = spin_lock_irqsave(&proc_inum_lock);
    int err = ida_get_new_above(&proc_inum_ida, 0, &id);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    if (err == -EAGAIN) continue;
    if (err) return err;
    break;
  }
  if (id >= PROC_DYNAMIC_IDS) {
    u32 flags = spin_lock_irqsave(&proc_inum_lock);
    ida_remove(&proc_inum_ida, id);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    return -ENOSPC;
  }
  *inum = PROC_DYNAMIC_FIRST + static_cast<u32>(id);
  return 0;
}

void proc_free_inum(u32 inum) {
  u32 flags = spin_lock_irqsave(&proc_inum_lock);
  ida_remove(&proc_inum_ida, static_cast<int>(inum - PROC_DYNAMIC_FIRST));
  spin_unlock_irqrestore(&proc_inum_lock, flags);
}

proc_dir_entry* create_proc_entry(const char* name, u16 mode, proc_dir_entry* parent) {
  u32 nlink = 1;
  if (S_ISDIR(mode)) {
    if ((mode & S_IALLUGO) == 0) mode |= 0555;
    nlink = 2;
  } else {
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0) mode |= 0444;
  }
  proc_dir_entry* ent = proc_create_node(&parent, name, mode, nlink);
  return register_or_free(parent, ent);
}

proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent, const file_operations* fops,
                                 void* data) {
  u32 nlink = 1;
  if (S_ISDIR(mode)) {
    if ((mode & S_IALLUGO) == 0) mode |= 0555;
    nlink = 2;
  } else {
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0) mode |= 0444;
  }
  proc_dir_entry* ent = proc_create_node(&parent, name, mode, nlink);
  if (!ent) return nullptr;
  ent->proc_fops = fops;
  ent->data = data;
  return register_or_free(parent, ent);
}

proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent) {
  proc_dir_entry* ent = proc_create_node(&parent, name, static_cast<u16>(S_IFDIR | mode), 2);
  return register_or_free(parent, ent);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) { return proc_mkdir_mode(name, 0555, parent); }

proc_dir_entry* proc_net_mkdir(net* ns, const char* name, proc_dir_entry* parent) {
  proc_dir_entry* ent = proc_create_node(&parent, name, S_IFDIR | 0555, 2);
  if (!ent) return nullptr;
  ent->data = ns;
  return register_or_free(parent, ent);
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest) {
  proc_dir_entry* ent = proc_create_node(&parent, name, S_IFLNK | 0777, 1);
  if (!ent) return nullptr;
  size_t len = strlen(dest);
  char* copy = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!copy) {
    kfree(ent);
    return nullptr;
  }
  memcpy(copy, dest, len + 1);
  ent->data = copy;
  ent->size = static_cast<s64>(len);
  return register_or_free(parent, ent);
}

void pde_put(proc_dir_entry* pde) {
  if (atomic_dec_return(&pde->count)) return;
  proc_free_inum(pde->low_ino);
  if (S_ISLNK(pde->mode)) kfree(pde->data);
  kfree(pde);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
  const char* leaf;
  spin_lock(&proc_subdir_lock);
  if (xlate_proc_name(name, &parent, &leaf)) {
    spin_unlock(&proc_subdir_lock);
    return;
  }
  proc_dir_entry* de = unlink_child(parent, leaf);
  spin_unlock(&proc_subdir_lock);
  if (!de) {
    printk(KERN_WARNING "name '%s'\n", name);
    return;
  }
  detach_counts(de);
  if (de->subdir)
    printk(KERN_WARNING "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
           de->parent->name, de->name, de->subdir->name);
  pde_put(de);
}

int remove_proc_subtree(const char* name, proc_dir_entry* parent) {
  const char* leaf;
  spin_lock(&proc_subdir_lock);
  if (xlate_proc_name(name, &parent, &leaf)) {
    spin_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  proc_dir_entry* root = unlink_child(parent, leaf);
  if (!root) {
    spin_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  proc_dir_entry* de = root;
  while (true) {
    proc_dir_entry* next = de->subdir;
    if (next) {
      de->subdir = next->next;
      next->next = nullptr;
      de = next;
      continue;
    }
    spin_unlock(&proc_subdir_lock);
    detach_counts(de);
    next = de->parent;
    if (de == root) break;
    pde_put(de);
    spin_lock(&proc_subdir_lock);
    de = next;
  }
  pde_put(root);
  return 0;
}

// ---- Lookup and listing ----------------------------------------------------------------

dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d) {
  spin_lock(&proc_subdir_lock);
  for (de = de->subdir; de; de = de->next) {
    if (!name_is(de, d->d_name.name, d->d_name.len)) continue;
    pde_get(de);
    spin_unlock(&proc_subdir_lock);
    inode* ino = proc_get_inode(dir->i_sb, de);
    if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    d_set_d_op(d, &proc_dentry_operations);
    d_add(d, ino);
    return nullptr;
  }
  spin_unlock(&proc_subdir_lock);
  return static_cast<dentry*>(ERR_PTR(-ENOENT));
}

dentry* proc_lookup(inode* dir, dentry* d, u32) { return proc_lookup_de(PDE(dir), dir, d); }

int proc_readdir_de(proc_dir_entry* de, file* f, void* dirent, filldir_t filldir) {
  inode* ino = file_inode(f);
  s64 i = f->f_pos;
  if (i == 0) {
    if (filldir(dirent, ".", 1, 0, ino->i_ino, S_IFDIR >> 12)) return 0;
    f->f_pos = i = 1;
  }
  if (i == 1) {
    if (filldir(dirent, "..", 2, 1, de->parent->low_ino, S_IFDIR >> 12)) return 0;
    f->f_pos = i = 2;
  }
  i -= 2;
  spin_lock(&proc_subdir_lock);
  de = de->subdir;
  while (de && i > 0) {
    de = de->next;
    --i;
  }
  while (de) {
    pde_get(de);
    spin_unlock(&proc_subdir_lock);
    if (filldir(dirent, de->name, de->namelen, f->f_pos, de->low_ino, de->mode >> 12)) {
      pde_put(de);
      return 0;
    }
    spin_lock(&proc_subdir_lock);
    f->f_pos++;
    proc_dir_entry* next = de->next;
    pde_put(de);
    de = next;
  }
  spin_unlock(&proc_subdir_lock);
  return 1;
}

int proc_readdir(file* f, void* dirent, filldir_t filldir) {
  return proc_readdir_de(PDE(file_inode(f)), f, dirent, filldir);
}

}  // namespace zelvo
