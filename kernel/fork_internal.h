// What process creation shares with exit and the tests: the handler-table
// helpers and the thread limit's computation.
#pragma once

#include <zelvo/signal_struct.h>

namespace zelvo {

// Initialises a handler table's lock and wait queue once per slab object.
void sighand_ctor(void* data);
// Drops a user of a handler table; the last one frees it.
void __cleanup_sighand(sighand_struct* sighand);
// max_threads and init's process and pending-signal limits from the RAM size
// in pages.
void set_max_threads(unsigned long mempages);
struct kmem_cache;
extern kmem_cache* task_struct_cachep;
extern kmem_cache* sighand_cachep;
extern kmem_cache* signal_cachep;

// Processes created on each CPU, less those released there.
extern int process_counts[NR_CPUS];

}  // namespace zelvo
