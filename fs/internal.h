// Start-up steps and helpers shared inside the VFS core.
#pragma once

namespace zelvo {

// Sets up the ramfs backing device and registers "rootfs"; 0 or an error.
int init_rootfs();
// The mount cache, the mount hash and the mount locks.
void mnt_init_caches();
// The file maximum for a memory size in pages.
unsigned long max_files_for(unsigned long pages);

}  // namespace zelvo
