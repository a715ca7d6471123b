// Concatenation: several MTD devices of one kind laid end to end as one
// unregistered virtual device.
#pragma once

#include <zelvo/mtd/mtd.h>

namespace zelvo {

// The new device, or null on incompatible members or lack of memory. The
// name is kept, not copied; the members must outlive the device.
mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name);
// Frees a concatenation the caller has unregistered; members are untouched.
void mtd_concat_destroy(mtd_device* mtd);

}  // namespace zelvo
