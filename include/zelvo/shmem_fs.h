// Shared memory and tmpfs.
#pragma once

namespace zelvo {

// Registers tmpfs and makes its internal mount; called by start-up before
// the driver model.
int shmem_init();

}  // namespace zelvo
