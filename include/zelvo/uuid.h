// Random (version 4) UUIDs.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The first three fields least significant byte first.
struct uuid_le {
  u8 b[16];
};

// RFC 4122 byte order.
struct uuid_be {
  u8 b[16];
};

void uuid_le_gen(uuid_le* u);
void uuid_be_gen(uuid_be* u);

}  // namespace zelvo
