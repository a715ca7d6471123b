// What other subsystems read of the socket layer so far.
#pragma once

namespace zelvo {

// Sockets that may use the emergency memory reserve (swap over the
// network); while it is 0 the allocators skip their reserve bookkeeping.
extern int memalloc_socks;

}  // namespace zelvo
