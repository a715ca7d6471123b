// The root-mount settings shared by the files of the root mount.
#pragma once

#include <zelvo/kdev_t.h>

namespace zelvo {

struct hd_struct;

// "root=" (up to 63 characters), and the name used in messages.
extern char saved_root_name[64];
extern const char* root_device_name;
// "rootflags=": the root's mount options; "rootfstype=": the types to try.
extern char* root_mount_data;
extern char* root_fs_names;
// "rootwait": wait for the root device to appear; "rootdelay=": seconds.
extern int root_wait;
extern int root_delay;

// Mounts name on "/root" with the types to try and enters it; panics when
// no type mounts it.
void mount_block_root(const char* name, unsigned long flags);
// Mounts the root device ROOT_DEV through the node "/dev/root".
void mount_root();

// Whether the partition's UUID text begins with the searched one (a
// uuidcmp record), ignoring case.
bool match_dev_by_uuid(hd_struct* part, const void* data);

}  // namespace zelvo
