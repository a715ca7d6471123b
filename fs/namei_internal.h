// Steps of the path walk shared by the lookup, open and name-changing code.
#pragma once

#include <zelvo/namei.h>

namespace zelvo {

bool can_lookup(inode* inode);
bool should_follow_link(inode* inode, bool follow);
void path_put_conditional(path* p, nameidata* nd);
void path_to_nameidata(const path* p, nameidata* nd);
int follow_managed(path* p, u32 flags);
// The cached dentry for name in dir, or a new one with *need_lookup set
// for the file system to fill (lookup_real); an error pointer on failure.
dentry* lookup_dcache(const hashed_name* name, dentry* dir, u32 flags, bool* need_lookup);
dentry* lookup_real(inode* dir, dentry* d, u32 flags);
dentry* __lookup_hash(const hashed_name* name, dentry* base, u32 flags);
void put_link(nameidata* nd, path* link, void* cookie);
int follow_link(path* link, nameidata* nd, void** p);
int link_path_walk(const char* name, nameidata* nd);
// Sets the start of a walk. In lockless mode (WALK_RCU) *base is a start
// file that the caller releases when the walk ends, or null.
int path_init(int dfd, const char* name, u32 flags, nameidata* nd, file** base);
// Converts a lockless walk to the reference-counted mode, with references
// on the current position and on child (when given); -ECHILD when something
// changed, still in lockless mode.
int unlazy_walk(nameidata* nd, dentry* child);
// Ends a walk that failed: releases the position, or leaves lockless mode.
void terminate_walk(nameidata* nd);
int may_follow_link(path* link, nameidata* nd);
// One walk of a kernel name in the mode the flags say (WALK_RCU or not),
// without the retries of filename_lookup.
int path_lookupat(int dfd, const char* name, u32 flags, nameidata* nd);
int complete_walk(nameidata* nd);
void walk_dot_or_dotdot(nameidata* nd);

}  // namespace zelvo
