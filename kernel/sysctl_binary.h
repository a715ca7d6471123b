// The binary sysctl call's translation tables: integer names of the old
// interface mapped to /proc/sys path components, each leaf with the
// converter between its binary value and the file's text.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct sysctl_file;

// Moves a value between the caller's binary buffers and the open file;
// the bytes placed in the old buffer, or a negative error.
using bin_convert = ssize_t(sysctl_file* file, u32 oldval, size_t oldlen, u32 newval, size_t newlen);

bin_convert bin_dir;
bin_convert bin_intvec;
bin_convert bin_ulongvec;
bin_convert bin_string;
bin_convert bin_dn_node_address;
bin_convert bin_uuid;

// One row: a directory row has bin_dir and a child table; a row with no
// name matches any network device by its interface index (its name is the
// device's). A table ends with a row without converter.
struct bin_table {
  bin_convert* convert;
  int ctl_name;
  const char* procname;
  const bin_table* child;
};

extern const bin_table bin_root_table[];

}  // namespace zelvo
