// Test support: the region lists emptied for a test, and the start-up
// picture put back after it.
#pragma once

#include <zelvo/memblock.h>
#include <zelvo/string.h>

namespace zelvo::ktest {

struct scratch_memblock {
  memblock_region memory[INIT_MEMBLOCK_REGIONS];
  memblock_region reserved[INIT_MEMBLOCK_REGIONS];
  memblock_t saved;
  scratch_memblock() {
    saved = memblock;
    memcpy(memory, memblock.memory.regions, sizeof(memory));
    memcpy(reserved, memblock.reserved.regions, sizeof(reserved));
    memblock_reset();
  }
  ~scratch_memblock() {
    memblock_reset();  // frees arrays a test grew
    memcpy(saved.memory.regions, memory, sizeof(memory));
    memcpy(saved.reserved.regions, reserved, sizeof(reserved));
    memblock = saved;
  }
};

}  // namespace zelvo::ktest
