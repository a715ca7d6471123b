// /proc/net/ptype read by a MIPS program: the taps for all protocols
// first, then the handlers of one type in the order of their hash buckets
// (not of registration), an unbound handler with an empty device column;
// a removed handler is no longer listed.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"

namespace zelvo {
namespace {

int ptype_probe_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) {
  kfree_skb(skb);
  return 0;
}

KTEST(dev_ptype, listed_taps_first_then_by_bucket) {
  ktest::net_up();
  net_device* lo = dev_get_by_name(&init_net, "lo");
  KASSERT(lo != nullptr);
  // Registered in the reverse of the listed order.
  packet_type bucket9 = {.type = cpu_to_be16(0x88b9), .dev = lo, .func = ptype_probe_rcv};
  packet_type bucket5 = {.type = cpu_to_be16(0x88b5), .dev = nullptr, .func = ptype_probe_rcv};
  packet_type tap = {.type = cpu_to_be16(ETH_P_ALL), .dev = lo, .func = ptype_probe_rcv};
  dev_add_pack(&bucket9);
  dev_add_pack(&bucket5);
  dev_add_pack(&tap);

  {
    ktest::exec_env env;
    if (!get_fs_type("proc")) proc_root_init();
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "net_ptype", "ALL  lo       ", "88b5          ", "88b9 lo       ");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "net_ptype: ok\n");
    KEXPECT_EQ(run.status, 0);
  }

  dev_remove_pack(&bucket5);
  constexpr size_t SIZE = 8192;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  KASSERT(text != nullptr);
  KEXPECT(ktest::proc_net_text("ptype", text, SIZE) > 0);
  KEXPECT(strstr(text, "\n88b5 ") == nullptr);
  KEXPECT(strstr(text, "\n88b9 lo       ") != nullptr);
  kfree(text);
  dev_remove_pack(&bucket9);
  dev_remove_pack(&tap);
  dev_put(lo);
}

}  // namespace
}  // namespace zelvo
