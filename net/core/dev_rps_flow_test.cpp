// Flow steering: the sizes the rps_flow_cnt file and the
// rps_sock_flow_entries setting install, the decisions of get_rps_cpu
// with a flow table (a flow stays on its CPU while its packets may still
// be queued there), the tails an enqueue records, and when a hardware
// filter may expire.
#include <zelvo/ktest.h>
#include <zelvo/sock.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "../../kernel/ktest_sysctl.h"
#include "ktest_rps.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::rps_fixture;

// The setting's text, read into a kernel buffer.
struct entries_text {
  char buf[32] = {};
  entries_text() {
    if (ktest::file_io("net/core/rps_sock_flow_entries", buf, sizeof buf - 1, 0) < 0) strlcpy(buf, "error", sizeof buf);
  }
};

ssize_t set_sock_flow_entries(const char* value) {
  char buf[32];
  strlcpy(buf, value, sizeof buf);
  return ktest::file_io("net/core/rps_sock_flow_entries", buf, strlen(buf), 1);
}

KTEST(rps_flow, table_sizes_round_up_and_refuse_what_cannot_be_sized) {
  rps_fixture f;
  KASSERT(f.dev != nullptr);
  char path[80];
  snprintf(path, sizeof path, "/class/net/%s/queues/rx-0/rps_flow_cnt", f.dev->name);
  ktest::sysfs_view sys;
  KEXPECT_STREQ(sys.text(path), "0\n");
  struct {
    const char* write;
    s32 result;  // 0: the whole write is taken
    const char* reads;
  } flow_cnt[] = {
      {"1", 0, "1\n"},      {"1000", 0, "1024\n"}, {"0x10\n", 0, "16\n"},  {"0", 0, "0\n"},
      {"4096", 0, "4096\n"}, {"0x20000000", -EINVAL, "4096\n"},             {"many", -EINVAL, "4096\n"},
      {"0", 0, "0\n"},
  };
  for (const auto& c : flow_cnt) {
    KEXPECT_EQ(sys.store(path, c.write), c.result ? c.result : static_cast<s32>(strlen(c.write)));
    KEXPECT_STREQ(sys.text(path), c.reads);
  }
  int needed = atomic_read(&rps_needed);
  struct {
    const char* write;
    ssize_t result;
    const char* reads;
    int needed;
  } sock_entries[] = {
      {"1000", 0, "1024\n", 1},
      {"1024", 0, "1024\n", 1},
      {"1073741825", -EINVAL, "1024\n", 1},  // above 2^30
      {"-1", -EINVAL, "1024\n", 1},
      {"3", 0, "4\n", 1},
      {"0", 0, "0\n", 0},
  };
  for (const auto& c : sock_entries) {
    KEXPECT_EQ(set_sock_flow_entries(c.write), c.result ? c.result : static_cast<ssize_t>(strlen(c.write)));
    KEXPECT_STREQ(entries_text().buf, c.reads);
    KEXPECT_EQ(atomic_read(&rps_needed), needed + c.needed);
  }
}

KTEST(rps_flow, a_flow_follows_its_reader_once_nothing_of_it_is_queued) {
  rps_fixture f;
  KASSERT(f.dev != nullptr);
  ktest::sysfs_view sys;
  char path[80];
  snprintf(path, sizeof path, "/class/net/%s/queues/rx-0/rps_flow_cnt", f.dev->name);
  KEXPECT_EQ(sys.store(path, "16"), 2);
  KEXPECT_EQ(set_sock_flow_entries("16"), 2);
  rps_dev_flow_table* table = f.dev->_rx[0].rps_flow_table;
  KASSERT(table != nullptr && rps_sock_flow_table != nullptr);
  const u32 hash = 0x12345675;  // entry 5 of both tables
  rps_dev_flow* rflow = &table->flows[5];
  u16* reader = &rps_sock_flow_table->ents[5];
  softnet_data* sd0 = softnet_data_of(0);
  struct {
    u16 flow_cpu;  // the flow's CPU before
    s32 pending;   // its last tail minus CPU 0's input-queue head
    u16 reader;    // where the socket reads
    u32 map;       // CPUs of the queue's map
    int cpu;       // the answer
    u16 after;     // the flow's CPU after
  } cases[] = {
      {RPS_NO_CPU, 0, 0, 0, 0, 0},                 // first packet: to the reader's CPU
      {RPS_NO_CPU, 0, RPS_NO_CPU, 0, -1, RPS_NO_CPU},  // no reader and no map
      {RPS_NO_CPU, 0, RPS_NO_CPU, 1, 0, RPS_NO_CPU},   // the map decides
      {0, 1, 1, 0, 0, 0},                          // still queued on CPU 0: stays
      {0, 0, 1, 0, -1, 1},                         // drained: moves to the (offline) reader
      {1, 0, 0, 0, 0, 0},                          // back from an offline CPU at once
  };
  for (const auto& c : cases) {
    f.set_map(c.map);
    rflow->cpu = c.flow_cpu;
    rflow->last_qtail = sd0->input_queue_head + static_cast<u32>(c.pending);
    *reader = c.reader;
    sk_buff* skb = frame(f.dev, hash);
    rps_dev_flow* got = nullptr;
    rcu_read_lock();
    KEXPECT_EQ(get_rps_cpu(f.dev, skb, &got), c.cpu);
    rcu_read_unlock();
    KEXPECT_EQ(rflow->cpu, c.after);
    KEXPECT(got == (c.cpu >= 0 && !c.map ? rflow : nullptr));
    kfree_skb(skb);
  }
  f.set_map(0);
  // A packet steered by the flow table records the tail it was queued
  // at; processing it brings the head there.
  rflow->cpu = RPS_NO_CPU;
  *reader = 0;
  ktest::reset();
  KEXPECT_EQ(netif_rx_ni(frame(f.dev, hash)), NET_RX_SUCCESS);
  ktest::wait_received(1);
  KEXPECT_EQ(ktest::received, 1);
  KEXPECT_EQ(rflow->last_qtail, sd0->input_queue_tail);
  KEXPECT_EQ(sd0->input_queue_head, sd0->input_queue_tail);
  // A socket that took a packet of the flow records its reading CPU.
  *reader = RPS_NO_CPU;
  auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
  KASSERT(sk != nullptr);
  sk_buff* skb = frame(f.dev, hash);
  sock_rps_save_rxhash(sk, skb);
  kfree_skb(skb);
  sock_rps_record_flow(sk);
  kfree(sk);
  KEXPECT_EQ(*reader, smp_processor_id());
  // A hardware filter may go once the flow is another filter's, has no
  // CPU, or 10 x mask packets left its CPU's queue since its last one.
  rflow->cpu = 0;
  rflow->filter = 7;
  rflow->last_qtail = sd0->input_queue_head;
  KEXPECT(!rps_may_expire_flow(f.dev, 0, 5, 7));
  KEXPECT(rps_may_expire_flow(f.dev, 0, 5, 8));
  KEXPECT(rps_may_expire_flow(f.dev, 0, 16, 7));
  rflow->last_qtail = sd0->input_queue_head - 10 * table->mask;
  KEXPECT(rps_may_expire_flow(f.dev, 0, 5, 7));
  rflow->last_qtail = sd0->input_queue_head;
  rflow->cpu = RPS_NO_CPU;
  KEXPECT(rps_may_expire_flow(f.dev, 0, 5, 7));
  KEXPECT_EQ(set_sock_flow_entries("0"), 1);
}

}  // namespace
}  // namespace zelvo
