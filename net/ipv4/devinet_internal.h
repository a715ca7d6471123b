// What the address records share between their files: the hash of local
// addresses, the address notifier chain and the start of their ageing.
#pragma once

#include <zelvo/list.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/notifier.h>

namespace zelvo {

// Every local address, chained by inet_addr_hash of its local address.
extern hlist_head inet_addr_lst[IN4_ADDR_HSIZE];
u32 inet_addr_hash(u32 addr);
// Address events (NETDEV_UP, NETDEV_DOWN) for the FIB and other followers.
extern blocking_notifier_head inetaddr_chain;

// Sets up the ageing work and queues its first run.
void check_lifetime_start();

}  // namespace zelvo
