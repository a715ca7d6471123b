// Start-up of the input handlers of this directory, in their order: the
// mouse devices first (with the mixer's boot line), then the event devices.
// Each stands on its own: one failing leaves the other working.
#include <zelvo/init.h>

#include "evdev.h"
#include "mousedev.h"

namespace zelvo {

int input_handlers_init() {
  int mouse_err = mousedev_init();
  int event_err = evdev_init();
  return mouse_err ? mouse_err : event_err;
}
device_initcall(input_handlers_init);

}  // namespace zelvo
