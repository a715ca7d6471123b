// Mounting file systems that live directly on an MTD device.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

// Mounts the device named "mtd:NAME", "mtdN" or by the path of an MTD
// block node: the root with a new reference, or an error pointer.
dentry* mount_mtd(fs_type* type, int flags, const char* dev_name, void* data, fill_super_t fill_super);
// Shuts the super block down and releases its device.
void kill_mtd_super(super_block* sb);

}  // namespace zelvo
