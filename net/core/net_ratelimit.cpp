// The rate limit that all network warnings share; net.core.message_cost
// and net.core.message_burst set its interval and burst.
#include <zelvo/net_util.h>
#include <zelvo/ratelimit.h>

namespace zelvo {

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5000, 10);

int net_ratelimit() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

}  // namespace zelvo
