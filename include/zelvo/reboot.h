// Restarting the machine.
#pragma once

namespace zelvo {

// Restarts at once, without shutting anything down.
[[noreturn]] void emergency_restart();

// The architecture's restart: the board's hook, then a stop if it returned.
[[noreturn]] void machine_restart(char* command);

// The board's restart hook, installed by its set-up.
extern void (*_machine_restart)(char* command);
// The board's halt and power-off hooks.
extern void (*_machine_halt)();
extern void (*pm_power_off)();

// Stops the other CPU for good (the panic path).
void smp_send_stop();

}  // namespace zelvo
