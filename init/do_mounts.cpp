// The root file system's mount settings, which boot options and the board
// adjust before it is mounted.
#include <zelvo/fs.h>

namespace zelvo {

unsigned long root_mountflags = MS_RDONLY;
u32 ROOT_DEV;

}  // namespace zelvo
