// The socket ioctls that belong to drivers loaded on demand: each asks for
// its module when no handler is installed, then runs the handler under its
// lock, or fails with ENOPKG.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net;

// Takes the locks; start-up calls it before the first socket exists.
void sock_ioctl_hooks_init();

int br_ioctl_call(net* n, u32 cmd, u32 arg);
int vlan_ioctl_call(net* n, u32 arg);
int dlci_ioctl_call(u32 cmd, u32 arg);

}  // namespace zelvo
