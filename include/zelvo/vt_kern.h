// What the rest of the kernel calls of the virtual terminals.
#pragma once

namespace zelvo {

// Turns a blanked screen back on.
void unblank_screen();

// A set of console-display operations; conswitchp is the virtual
// terminals' default.
struct consw {
  const char* con_name;
};
extern const consw vga_con;
extern const consw* conswitchp;

}  // namespace zelvo
