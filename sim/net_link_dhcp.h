// The backend's DHCP replies, completed with the router option.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// An Ethernet frame carrying a DHCP reply (IPv4, UDP 67 to 68) that names
// no router gets the router option naming router (host order) before its
// end option; the IPv4 and UDP lengths and checksums follow. Any other
// frame, or one that cannot be read to its end option, is left as it is.
// True when the frame changed.
bool dhcp_reply_add_router(std::vector<uint8_t>& frame, uint32_t router);

}  // namespace sim
