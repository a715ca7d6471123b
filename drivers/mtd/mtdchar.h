// The file operations of the MTD character devices.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

extern const file_operations mtd_fops;
int init_mtdchar();

}  // namespace zelvo
