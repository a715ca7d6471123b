// On the board a module's function is called like any other.
#include <asm/module.h>

namespace zelvo {

s32 module_call(u32 fn) { return reinterpret_cast<int (*)()>(fn)(); }

}  // namespace zelvo
