// What the backing-device files share: the class "bdi" and the attribute
// files every registered device gets.
#pragma once

#include <zelvo/device.h>

namespace zelvo {

extern device_class bdi_class;
// Creates the attribute files of a registered device; 0 or an error.
int bdi_create_attrs(device* dev);

}  // namespace zelvo
