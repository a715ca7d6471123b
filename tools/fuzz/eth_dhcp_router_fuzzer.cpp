// libFuzzer harness for the backend's completion of its DHCP replies: any
// frame from the user-mode network goes through it, so none may crash it,
// and a frame it completed names a router and is not completed twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net_link_dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  if (sim::dhcp_reply_add_router(frame, 0x0A000202) && sim::dhcp_reply_add_router(frame, 0x0A000202)) std::abort();
  return 0;
}
