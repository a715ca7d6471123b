// /proc/kcore's list of memory areas.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct kcore_list {
  list_head list;
  u32 addr;  // kernel virtual address
  u32 size;
  u32 type;  // 1 vmalloc space, 2 RAM
};

// Appends an area to the list.
void kclist_add(kcore_list* new_entry, u32 addr, u32 size, u32 type);
// Rebuilds the RAM areas from the "System RAM" ranges: 0 or -ENOMEM.
int kcore_update_ram();
int proc_kcore_init();

}  // namespace zelvo
