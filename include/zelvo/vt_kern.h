// What the rest of the kernel calls of the virtual terminals.
#pragma once

namespace zelvo {

struct file_operations;

// The foreground virtual console (0-based).
extern int fg_console;

// Start-up of the virtual-terminal devices, from the terminal start-up with
// the /dev/console operations.
void vty_init(const file_operations* console_fops);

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
