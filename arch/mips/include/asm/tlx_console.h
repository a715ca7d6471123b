// The boot firmware's console, usable from the first instruction on.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Binds the firmware from the hand-off words, if nothing has bound it yet.
void tlx_early_bind();

// Writes len bytes to the firmware console when the firmware identified
// itself at hand-off; otherwise the text goes nowhere.
void tlx_console_write(const char* text, int len);

}  // namespace zelvo
