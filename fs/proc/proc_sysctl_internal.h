// What the /proc/sys files use of the sysctl registry.
#pragma once

#include <zelvo/sysctl.h>

namespace zelvo {

// Whether the header's table is being unregistered.
bool sysctl_header_gone(const ctl_table_header* head);

// The row named name in the directory whose header is dir_head, links
// followed, with its header entered into *phead; null when absent.
ctl_table* sysctl_lookup_row(ctl_table_header* dir_head, const char* name, size_t namelen, ctl_table_header** phead);

// The target of a link row, entered in place of *phead (which is finished
// either way); null when the target does not exist.
ctl_table* sysctl_resolve_link(ctl_table_header** phead, ctl_table* link);

// The rows of a directory in name order, each with its header entered;
// sysctl_next_row finishes the header of the row it steps from.
ctl_table* sysctl_first_row(ctl_table_header* dir_head, ctl_table_header** phead);
ctl_table* sysctl_next_row(ctl_table_header** phead, ctl_table* entry);

// Creates the /proc directory "sys" over the registry.
void proc_sys_mkdir();

}  // namespace zelvo
