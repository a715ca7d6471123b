// The "physmap-flash" driver's probe and remove, for tests that bind a
// platform device by hand.
#pragma once

#include <zelvo/platform_device.h>

namespace zelvo {

int physmap_flash_probe(platform_device* dev);
int physmap_flash_remove(platform_device* dev);

}  // namespace zelvo
