#include "device_lock.h"

namespace sim {

thread_local int DeviceLock::depth_ = 0;

}  // namespace sim
