// Cookie transactions: the secret, a record per sock, and the socket
// option that sets the wanted sizes or refuses cookies.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "tcp_cookie.h"

namespace zelvo {
namespace {

KTEST(tcp_cookie, secret_stays_until_it_expires) {
  ktest::inet_up();  // TCP's start-up makes the secret due
  u32 a[COOKIE_WORKSPACE_WORDS], b[COOKIE_WORKSPACE_WORDS];
  KEXPECT_EQ(tcp_cookie_generator(a), 0);
  KEXPECT_EQ(tcp_cookie_generator(b), 0);
  KEXPECT(!memcmp(a, b, sizeof a));
  u32 zero[COOKIE_WORKSPACE_WORDS] = {};
  KEXPECT(memcmp(a, zero, sizeof a) != 0);
}

// With cookies wanted, every sock has a record of its own: a child does
// not share its listener's (one reference each, freed with each sock).
KTEST(tcp_cookie, listener_and_child_hold_their_own_records) {
  const int saved = sysctl_tcp_cookie_size;
  sysctl_tcp_cookie_size = 8;
  {
    ktest::lo_connection conn(5230);
    tcp_cookie_values* listener_cv = tcp_sk(conn.server->sk)->cookie_record;
    KASSERT(listener_cv != nullptr);
    KEXPECT_EQ(atomic_read(&listener_cv->refcount.refcount), 1);
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req && req->child_sock);
    tcp_cookie_values* child_cv = tcp_sk(req->child_sock)->cookie_record;
    KEXPECT(child_cv != nullptr && child_cv != listener_cv);
    if (child_cv) KEXPECT_EQ(atomic_read(&child_cv->refcount.refcount), 1);
  }
  sysctl_tcp_cookie_size = saved;
}

KTEST(tcp_cookie, no_record_without_the_setting) {
  ktest::bare_tcp t;
  KEXPECT(tcp_sk(t.sk)->cookie_record == nullptr);
}

int set_cookie_option(socket* s, const tcp_cookie_transactions& ct, u32 len = sizeof(tcp_cookie_transactions)) {
  tcp_cookie_transactions copy = ct;
  return kernel_setsockopt(s, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &copy, len);
}

tcp_cookie_transactions get_cookie_option(socket* s) {
  tcp_cookie_transactions ct;
  memset(&ct, 0xee, sizeof ct);
  u32 len = sizeof ct;
  KEXPECT_EQ(kernel_getsockopt(s, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, &len), 0);
  KEXPECT_EQ(len, static_cast<u32>(sizeof ct));
  return ct;
}

KTEST(tcp_cookie, option_rejects_bad_sizes) {
  static const struct {
    const char* name;
    u8 cookie_wanted;
    u16 syn_data_wanted, used;
    u32 len;
  } rows[] = {
      {"short record", 8, 0, 0, sizeof(tcp_cookie_transactions) - 1},
      {"odd cookie size", 9, 0, 0, sizeof(tcp_cookie_transactions)},
      {"cookie below 8", 6, 0, 0, sizeof(tcp_cookie_transactions)},
      {"cookie above 16", 18, 0, 0, sizeof(tcp_cookie_transactions)},
      {"too much SYN data wanted", 0, 1221, 0, sizeof(tcp_cookie_transactions)},
      {"too much constant data", 0, 0, 537, sizeof(tcp_cookie_transactions)},
  };
  ktest::bare_tcp t;
  for (const auto& r : rows) {
    tcp_cookie_transactions ct{};
    ct.cookie_wanted = r.cookie_wanted;
    ct.syn_data_wanted = r.syn_data_wanted;
    ct.used = r.used;
    if (!KEXPECT_EQ(set_cookie_option(t.sock_, ct, r.len), -EINVAL)) printk("case: %s\n", r.name);
  }
  KEXPECT(t.tp->cookie_record == nullptr);
  u32 len = sizeof(tcp_cookie_transactions) - 1;
  tcp_cookie_transactions ct;
  KEXPECT_EQ(kernel_getsockopt(t.sock_, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, &len), -EINVAL);
}

KTEST(tcp_cookie, option_sets_sizes_data_and_refusal) {
  ktest::bare_tcp t;
  tcp_cookie_transactions ct{};
  ct.flags = TCP_COOKIE_IN_ALWAYS;
  ct.cookie_wanted = 10;
  ct.syn_data_wanted = 100;
  KEXPECT_EQ(set_cookie_option(t.sock_, ct), 0);
  tcp_cookie_values* wanted = t.tp->cookie_record;
  KASSERT(wanted != nullptr);
  KEXPECT_EQ(wanted->syn_data_fixed, 0u);
  tcp_cookie_transactions got = get_cookie_option(t.sock_);
  KEXPECT_EQ(got.flags, TCP_COOKIE_IN_ALWAYS);
  KEXPECT_EQ(got.cookie_wanted, 10);
  KEXPECT_EQ(got.syn_data_wanted, 100);
  KEXPECT_EQ(got.used, 0);

  // Constant SYN data replaces the record with one that carries it.
  tcp_cookie_transactions data{};
  data.cookie_wanted = 8;
  data.used = 4;
  memcpy(data.value, "abcd", 4);
  KEXPECT_EQ(set_cookie_option(t.sock_, data), 0);
  tcp_cookie_values* fixed = t.tp->cookie_record;
  KASSERT(fixed != nullptr);
  KEXPECT_EQ(fixed->syn_data_fixed, 1u);
  KEXPECT_EQ(fixed->syn_data_len, 4u);
  KEXPECT(!memcmp(fixed->syn_data, "abcd", 4));
  KEXPECT_EQ(get_cookie_option(t.sock_).flags, 0);  // always-expect was not asked this time

  // Refusing drops the record and never sends a cookie.
  tcp_cookie_transactions never{};
  never.flags = TCP_COOKIE_OUT_NEVER;
  KEXPECT_EQ(set_cookie_option(t.sock_, never), 0);
  KEXPECT(t.tp->cookie_record == nullptr);
  got = get_cookie_option(t.sock_);
  KEXPECT_EQ(got.flags, TCP_COOKIE_OUT_NEVER);
  KEXPECT_EQ(got.cookie_wanted, 0);
}

}  // namespace
}  // namespace zelvo
