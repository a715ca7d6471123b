// Process identifiers.
#pragma once

namespace zelvo {

// Allocates the hash table that finds a task by its PID.
void pidhash_init();

}  // namespace zelvo
