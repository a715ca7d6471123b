// Test support for the network core: brings up what start-up would (the
// namespace, sockfs, netlink with routing and generic netlink, the device
// layer with "lo", the core sysctls), once, and gives kernel tests netlink
// sockets bound to groups.
#pragma once

#include <zelvo/genetlink.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sock.h>
#include <zelvo/sock_diag.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../drivers/base/ktest_base.h"
#include "../kernel/ktest_signals.h"
#include "../kernel/ktest_tasks.h"
#include "../fs/ktest_fds.h"
#include "../fs/proc/ktest_proc.h"

namespace zelvo {
void proc_net_init();
int loopback_init();
int sysctl_core_init();
int proto_init();
}  // namespace zelvo

namespace zelvo::ktest {

inline void net_up() {
  static bool ready;
  if (ready) return;
  ready = true;
  pipes_up();
  driver_model_up();
  signals_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) run_in_thread([] { init_workqueues(); }, 200000, tick_once);
  proc_mnt();
  net_ns_init();
  if (!init_net.proc_net) proc_net_init();
  sock_init();
  netlink_proto_init();
  proto_init();
  net_dev_init();
  genl_init();
  pktsched_init();
  sysctl_core_init();
  loopback_init();
  sock_diag_init();
  net_secret_init();
}

// The text of /proc/net/<name> of the initial namespace, read through the
// file's own operations into buf; its length, or -1 when there is no such file.
inline ssize_t proc_net_text(const char* name, char* buf, size_t size) {
  net_up();
  for (proc_dir_entry* de = init_net.proc_net->subdir; de; de = de->next) {
    if (strcmp(de->name, name)) continue;
    proc_open_file f(de);
    if (f.open_result) return f.open_result;
    ssize_t total = 0;
    for (;;) {
      ssize_t n = f.read(buf + total, size - 1 - static_cast<size_t>(total));
      if (n <= 0) break;
      total += n;
    }
    buf[total] = 0;
    return total;
  }
  return -1;
}

// A kernel-side netlink socket of a protocol bound to groups (bit g - 1 for
// group g), for the scope of a test.
class netlink_listener {
 public:
  netlink_listener(int protocol, u32 groups) {
    net_up();
    if (sock_create_kern(AF_NETLINK, SOCK_DGRAM, protocol, &sock_)) {
      sock_ = nullptr;
      return;
    }
    sockaddr_nl addr = {AF_NETLINK, 0, 0, groups};
    bound_ = kernel_bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~netlink_listener() {
    if (sock_) sock_release(sock_);
  }
  netlink_listener(const netlink_listener&) = delete;
  netlink_listener& operator=(const netlink_listener&) = delete;

  bool bound() const { return bound_; }
  struct sock* sk() { return sock_ ? sock_->sk : nullptr; }
  u32 pending() const { return sock_ ? sock_->sk->receive_queue.qlen : 0; }
  // Takes the next message into buf; its length, -1 when none is queued,
  // -2 when it does not fit.
  int next(void* buf, size_t size) {
    sk_buff* skb = sock_ ? skb_dequeue(&sock_->sk->receive_queue) : nullptr;
    if (!skb) return -1;
    int len = static_cast<int>(skb->len);
    if (skb->len <= size) memcpy(buf, skb->data, skb->len);
    else len = -2;
    kfree_skb(skb);
    return len;
  }

 private:
  socket* sock_ = nullptr;
  bool bound_ = false;
};

}  // namespace zelvo::ktest
