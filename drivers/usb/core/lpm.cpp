// Link power management and latency tolerance messages. The SoC's
// controllers are USB 2.0 ones that offer neither, so these entry points
// only keep the callers' bracketing in place: disabling always succeeds
// and enabling changes nothing.
#include <zelvo/usb.h>

namespace zelvo {

int usb_disable_lpm(usb_device*) { return 0; }
int usb_unlocked_disable_lpm(usb_device*) { return 0; }
void usb_enable_lpm(usb_device*) {}
void usb_unlocked_enable_lpm(usb_device*) {}
int usb_disable_ltm(usb_device*) { return 0; }
void usb_enable_ltm(usb_device*) {}

}  // namespace zelvo
