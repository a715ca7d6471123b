// Cache set-up. The simulated board keeps memory coherent without cache
// maintenance; probing the cache geometry and generating the page routines
// come with the cache code.
#include <asm/page.h>
#include <asm/setup.h>

namespace zelvo {

srvt_cache_info_t srvt_cache_info;
u32 _page_cachable_default;

void cpu_cache_init() {}

}  // namespace zelvo
