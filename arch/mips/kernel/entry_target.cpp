// The addresses of the first-level entries in the target image (genex.S).
#include <asm/traps.h>

extern "C" char handle_int[], rollback_handle_int[], handle_adel[], handle_ades[], handle_ibe[], handle_dbe[],
    handle_sys[], handle_bp[], handle_ri[], handle_ri_rdhwr[], handle_cpu[], handle_ov[], handle_tr[], handle_fpe[],
    handle_mdmx[], handle_watch[], handle_mcheck[], handle_mt[], handle_dsp[], handle_reserved[];

namespace zelvo {

u32 first_level_address(first_level entry) {
  static char* const entries[] = {handle_int,  rollback_handle_int, handle_adel, handle_ades, handle_ibe,
                                  handle_dbe,  handle_sys,          handle_bp,   handle_ri,   handle_ri_rdhwr,
                                  handle_cpu,  handle_ov,           handle_tr,   handle_fpe,  handle_mdmx,
                                  handle_watch, handle_mcheck,      handle_mt,   handle_dsp,  handle_reserved};
  static_assert(sizeof(entries) / sizeof(entries[0]) == static_cast<size_t>(first_level::count));
  return static_cast<u32>(reinterpret_cast<uintptr_t>(entries[static_cast<int>(entry)]));
}

}  // namespace zelvo
