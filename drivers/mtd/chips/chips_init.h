// Registration of the probe chip drivers (start-up runs these as initcalls).
#pragma once

namespace zelvo {

int cfi_probe_init();
int jedec_probe_init();
int map_rom_init();
int map_absent_init();

}  // namespace zelvo
