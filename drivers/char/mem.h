// The memory devices' registration, apart from the terminal start-up that
// follows it in the character-device initcall (the tests bring up only the
// memory devices).
#pragma once

namespace zelvo {

// Registers major 1, the "mem" class and a device per named minor; once.
int memory_devices_init();

}  // namespace zelvo
