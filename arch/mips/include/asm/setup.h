// The architecture's start-up step.
#pragma once

namespace zelvo {

// Platform set-up: the firmware, the early console, the board, the command
// line (handed back through cmdline_p) and the early options.
void setup_arch(char** cmdline_p);

// Registers the console that writes through the firmware, once.
void setup_early_printk();

// Installs the exception vectors and handlers.
void trap_init();

// Marks the boot CPU in the CPU maps.
void smp_prepare_boot_cpu();

}  // namespace zelvo
