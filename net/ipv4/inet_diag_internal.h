// What the inet socket-diagnostics files share: the view of one socket
// that filter programs test.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct diag_entry {
  u16 family;
  u32 saddr[4];  // network order; IPv4 in the first word
  u32 daddr[4];
  u16 sport;  // host order
  u16 dport;
  u32 userlocks;
};

// Whether an audited program accepts the entry.
bool inet_diag_bc_run(const void* bytecode, int len, const diag_entry& e);

}  // namespace zelvo
