// The socket layer's shared state. So far only the count of sockets that
// may use the emergency memory reserve; no socket sets it yet.
#include <zelvo/sock.h>

namespace zelvo {

int memalloc_socks;

}  // namespace zelvo
