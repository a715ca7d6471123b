// Test support: the class "bdi", which backing devices register under. An
// initcall registers it on the box; the test runner skips initcalls.
#pragma once

#include "../drivers/base/ktest_base.h"
#include "backing_dev_internal.h"

namespace zelvo::ktest {

inline void bdi_class_up() {
  driver_model_up();
  if (!bdi_class.p) class_register(&bdi_class);
}

}  // namespace zelvo::ktest
