// The tree's lock and entry helpers shared by directories and files.
#pragma once

#include <zelvo/sysfs.h>

namespace zelvo {

// Guards the links, names and removal marks of every entry.
extern spinlock sysfs_lock;

// The top of /sys.
sysfs_dirent* sysfs_root();
// A new unlinked entry with a copy of name, or null.
sysfs_dirent* sysfs_new_dirent(const char* name, u16 mode, bool is_dir);
void sysfs_free_dirent(sysfs_dirent* sd);
// The linked entry of that name and tag in dir; the caller holds the lock.
sysfs_dirent* sysfs_find_dirent(sysfs_dirent* dir, const void* ns, const char* name);
// Links sd into dir unless the name is taken there; the caller holds the lock.
int sysfs_link_dirent(sysfs_dirent* dir, sysfs_dirent* sd);

}  // namespace zelvo
