// Shared memory and tmpfs. Their file system and the internal mount that
// backs shared anonymous mappings come with the shared-memory pages; until
// then start-up's set-up step has nothing to register.
#include <zelvo/shmem_fs.h>

namespace zelvo {

int shmem_init() { return 0; }

}  // namespace zelvo
