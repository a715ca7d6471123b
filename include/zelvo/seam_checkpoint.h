// A check point for busy-waits: the board may deliver an interrupt or run
// the other CPU here. On the board itself a busy-wait needs nothing extra.
#pragma once

#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

inline void checkpoint() {
#ifdef ZELVO_HOSTED
  zs_checkpoint();
#endif
}

}  // namespace zelvo
