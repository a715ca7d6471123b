// The slab half of dropping caches, kept apart because the file-system
// and reclaim headers each describe shrinkers.
#pragma once

namespace zelvo {

// Asks the shrinkers to free cached objects until a round frees 10 or
// fewer.
void drop_slab();

}  // namespace zelvo
