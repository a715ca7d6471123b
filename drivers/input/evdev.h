// Start-up and shutdown of the event-device handler.
#pragma once

namespace zelvo {

int evdev_init();
void evdev_exit();

}  // namespace zelvo
