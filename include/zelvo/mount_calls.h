// The mount, unmount and root-switching calls.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

s32 sys_mount(u32 dev_name, u32 dir_name, u32 type, u32 flags, u32 data);
s32 sys_umount(u32 name, u32 flags);
s32 sys_oldumount(u32 name);
s32 sys_pivot_root(u32 new_root, u32 put_old);

// The kernel side of mount(2): the strings and the data page are kernel
// copies (the data page, when given, is one page that may be changed).
int do_mount(const char* dev_name, const char* dir_name, const char* type_page, unsigned long flags, void* data_page);

}  // namespace zelvo
