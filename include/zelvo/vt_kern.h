// What the rest of the kernel calls of the virtual terminals.
#pragma once

namespace zelvo {

// Turns a blanked screen back on.
void unblank_screen();

}  // namespace zelvo
