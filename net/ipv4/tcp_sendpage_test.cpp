// Pages into a TCP sock: what each sendpage flag leaves unsent in the sock
// (nothing, or a partial segment held for the pages to come), and sendfile
// and splice from a MIPS program over lo with the bytes checked at the
// receiving program.
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 5130;

KTEST(tcp_sendpage, flags_decide_whether_the_tail_is_pushed) {
  static const struct {
    const char* name;
    u32 flags;
    bool held;  // the partial segment stays unsent
  } rows[] = {
      {"no flags", 0, false},
      {"more data", MSG_MORE, true},
      {"more pages", MSG_SENDPAGE_NOTLAST, true},
      {"both", MSG_MORE | MSG_SENDPAGE_NOTLAST, true},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  auto* bytes = static_cast<u8*>(page_address(pg));
  for (u32 i = 0; i < PAGE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 13 + 5);
  u16 port = PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    local_bh_disable();
    KEXPECT_EQ(kernel_sendpage(conn.client, pg, 7, 300, static_cast<int>(r.flags)), 300);
    local_bh_enable();
    if (!KEXPECT_EQ(tp->write_end_seq - tp->send_next, r.held ? 300u : 0u)) printk("row: %s\n", r.name);
    // The last page of the request pushes what was held.
    local_bh_disable();
    KEXPECT_EQ(kernel_sendpage(conn.client, pg, 307, 200, 0), 200);
    local_bh_enable();
    KEXPECT_EQ(tp->write_end_seq, tp->send_next);
    u8 got[500] = {};
    kvec v{got, sizeof got};
    msghdr m{};
    KEXPECT_EQ(kernel_recvmsg(peer, &m, &v, 1, sizeof got, MSG_DONTWAIT), static_cast<int>(sizeof got));
    if (!KEXPECT(!memcmp(got, bytes + 7, sizeof got))) printk("row: %s\n", r.name);
    sock_release(peer);
  }
  __free_page(pg);
}

KTEST(tcp_sendpage, sendfile_and_splice_from_a_program) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("tcp_sendpage", "sendfile");
  ktest::run_program("tcp_sendpage", "splice_more");
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
