// A task's root directory, working directory and file-creation mask.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/seqlock.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct task_struct;

struct fs_struct {
  int users;
  spinlock lock;
  seqcount_t seq;
  int umask;
  int in_exec;
  path root;
  path pwd;
};

// The first task's record.
extern fs_struct init_fs;

void path_get(const path* p);
void path_put(const path* p);
inline bool path_equal(const path* a, const path* b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

void set_fs_root(fs_struct* fs, const path* p);
void set_fs_pwd(fs_struct* fs, const path* p);
void get_fs_root(fs_struct* fs, path* root);
void get_fs_pwd(fs_struct* fs, path* pwd);
void chroot_fs_refs(const path* old_root, const path* new_root);
fs_struct* copy_fs_struct(fs_struct* old);
void free_fs_struct(fs_struct* fs);
void exit_fs(task_struct* tsk);
int unshare_fs_struct();
int current_umask();
void fs_struct_cache_init();
void fsstack_copy_inode_size(inode* dst, inode* src);
void fsstack_copy_attr_all(inode* dest, const inode* src);

}  // namespace zelvo
