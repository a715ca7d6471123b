// The bridge, virtual-LAN and frame-relay ioctls of a socket file: without
// a handler each asks for its module and fails with ENOPKG; with one, the
// handler gets the call and its result is the ioctl's.
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice.h>
#include <zelvo/sockios.h>

#include "ktest_net.h"

namespace zelvo {
namespace {

struct hook_call {
  int count;
  net* n;
  u32 cmd;
  u32 arg;
} seen;

int bridge_hook(net* n, u32 cmd, u32 arg) {
  seen = {seen.count + 1, n, cmd, arg};
  return 7;
}
int vlan_hook(net* n, u32 arg) {
  seen = {seen.count + 1, n, 0, arg};
  return 8;
}
int dlci_hook(u32 cmd, u32 arg) {
  seen = {seen.count + 1, nullptr, cmd, arg};
  return 9;
}

void set_hooks(bool on) {
  brioctl_set(on ? bridge_hook : nullptr);
  vlan_ioctl_set(on ? vlan_hook : nullptr);
  dlci_ioctl_set(on ? dlci_hook : nullptr);
}

struct hooked_ioctl {
  u32 cmd;
  const char* module;
  int result;     // the handler's
  net* n;         // what the handler is given
  u32 cmd_given;  // 0: the handler takes no command
};

const hooked_ioctl cases[] = {
    {SIOCGIFBR, "bridge", 7, &init_net, SIOCGIFBR},   {SIOCSIFBR, "bridge", 7, &init_net, SIOCSIFBR},
    {SIOCBRADDBR, "bridge", 7, &init_net, SIOCBRADDBR}, {SIOCBRDELBR, "bridge", 7, &init_net, SIOCBRDELBR},
    {SIOCGIFVLAN, "8021q", 8, &init_net, 0},          {SIOCSIFVLAN, "8021q", 8, &init_net, 0},
    {SIOCADDDLCI, "dlci", 9, nullptr, SIOCADDDLCI},    {SIOCDELDLCI, "dlci", 9, nullptr, SIOCDELDLCI},
};

void hooks_case() {
  socket* sock = nullptr;
  KASSERT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
  file* f = sock_alloc_file(sock, 0, nullptr);
  KASSERT(!IS_ERR(f));
  const u32 arg = 0x7FFF0000;  // handed on untouched; no handler here reads it
  const bool phases[] = {false, true, false};
  for (bool hooked : phases) {
    set_hooks(hooked);
    for (const hooked_ioctl& c : cases) {
      u32 requests = usermodehelper_last_request()->count;
      int calls = seen.count;
      int err = f->f_op->unlocked_ioctl(f, c.cmd, arg);
      if (!hooked) {
        KEXPECT_EQ(err, -ENOPKG);
        KEXPECT_EQ(seen.count, calls);
        const usermodehelper_request* r = usermodehelper_last_request();
        KEXPECT_EQ(r->count, requests + 1);
        KEXPECT_STREQ(r->argv[3], c.module);
        continue;
      }
      KEXPECT_EQ(err, c.result);
      KEXPECT_EQ(usermodehelper_last_request()->count, requests);
      KEXPECT_EQ(seen.count, calls + 1);
      KEXPECT(seen.n == c.n);
      KEXPECT_EQ(seen.cmd, c.cmd_given);
      KEXPECT_EQ(seen.arg, arg);
    }
  }
  fput(f);
}

KTEST(socket_ioctl_hooks, handler_or_module_request_and_enopkg) {
  ktest::net_up();
  KEXPECT(ktest::run_in_thread(hooks_case, 200000, ktest::tick_once));
}

}  // namespace
}  // namespace zelvo
