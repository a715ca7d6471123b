// Power-management messages handed to drivers' suspend hooks; the event
// values are the board's (asm/srvt_pm.h).
#pragma once

namespace zelvo {

struct pm_message {
  int event;
};
using pm_message_t = pm_message;

}  // namespace zelvo
