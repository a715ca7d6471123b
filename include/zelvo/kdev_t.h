// Device numbers: unsigned 32-bit, major in the top 12 bits, minor in the
// low 20 (MKDEV, MAJOR and MINOR live with the inode in fs.h).
#pragma once

#include <zelvo/fs.h>
#include <zelvo/types.h>

namespace zelvo {

using dev_t = u32;

}  // namespace zelvo
