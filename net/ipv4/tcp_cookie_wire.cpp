// Cookie transactions on the wire: the cookie option a SYN carries, the
// responder cookie a listener makes for it from the secret, and the pair
// of cookies the initiator keeps once the SYN-ACK brings the responder's.
// The option rides only beside timestamps and only where its bytes fit.
#include <zelvo/cryptohash.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Option bytes a cookie of size bytes takes: two NOPs pad a length that
// is not a multiple of four.
int option_room(int option_len) { return (option_len & 2) ? option_len + 2 : option_len; }

}  // namespace

int tcp_cookie_size_wanted(const tcp_sock* tp) {
  const tcp_cookie_values* cv = tp->cookie_record;
  if (!cv || tp->rx_opt.cookie_never_out) return 0;
  if (cv->cookie_wanted_len) return cv->cookie_wanted_len;
  const int setting = sysctl_tcp_cookie_size;
  if (setting <= 0) return 0;
  if (setting <= TCP_COOKIE_MIN) return TCP_COOKIE_MIN;
  if (setting >= TCP_COOKIE_MAX) return TCP_COOKIE_MAX;
  return (setting + 1) & ~1;
}

void tcp_syn_cookie_option(tcp_sock* tp, tcp_option_plan* opts, u32 remaining) {
  if (!(opts->present & OPTION_TS)) return;
  int size = tcp_cookie_size_wanted(tp);
  if (!size) return;
  const int room = static_cast<int>(remaining);
  int need = option_room(size + TCPOLEN_COOKIE_BASE);
  // A padded option loses its padding first: two bytes less cookie fill
  // the word the NOPs took.
  if (need != size + TCPOLEN_COOKIE_BASE && need > room) {
    size -= 2;
    need -= 4;
  }
  while (need > room && size >= TCP_COOKIE_MIN) {
    size -= 4;
    need -= 4;
  }
  if (size < TCP_COOKIE_MIN) return;
  tcp_cookie_values* cv = tp->cookie_record;
  // Our cookie stays the same across SYNs of one size; a new size gets
  // fresh bytes.
  if (cv->cookie_bytes_len != size) {
    get_random_bytes(cv->cookie_bytes, static_cast<u32>(size));
    cv->cookie_bytes_len = static_cast<u8>(size);
  }
  cv->cookie_wanted_len = static_cast<u8>(size);
  opts->present |= OPTION_COOKIE_EXTENSION;
  opts->cookie_len = static_cast<u8>(size);
  opts->cookie_bytes = cv->cookie_bytes;
}

void tcp_synack_cookie_option(tcp_cookie_extension* xvp, tcp_option_plan* opts, u32 remaining) {
  if (xvp->cookie_never_out || xvp->cookie_len <= TCPOLEN_COOKIE_BASE || !(opts->present & OPTION_TS)) return;
  if (static_cast<u32>(option_room(xvp->cookie_len)) > remaining) {
    xvp->cookie_never_out = 1;
    return;
  }
  opts->present |= OPTION_COOKIE_EXTENSION;
  opts->cookie_len = static_cast<u8>(xvp->cookie_len - TCPOLEN_COOKIE_BASE);
  opts->cookie_bytes = reinterpret_cast<const u8*>(xvp->workspace);
}

void tcp_synack_cookie_make(const sock* listener, tcp_cookie_extension* xvp, u32 ports_word, u32 own_isn,
                            u32 peer_isn, u32 tsval) {
  u32* message = xvp->workspace + COOKIE_DIGEST_WORDS;
  u32* tail = message + COOKIE_MESSAGE_WORDS - 1;
  *tail-- ^= tsval;
  *tail-- ^= peer_isn + 1;
  *tail-- ^= own_isn + 1;
  *tail-- ^= ports_word;
  *tail ^= static_cast<u32>(reinterpret_cast<uintptr_t>(tcp_sk(listener)->cookie_record));
  u32 schedule[SHA_WORKSPACE_WORDS];
  sha_transform(xvp->workspace, reinterpret_cast<const char*>(message), schedule);
  // The schedule holds words derived from the secret.
  memset(schedule, 0, sizeof schedule);
  __asm__ __volatile__("" : : "r"(schedule) : "memory");
}

bool tcp_cookie_request_values(const sock* listener, const sk_buff* syn, const tcp_options_received& opt,
                               const u8* cookie, tcp_cookie_extension* xvp) {
  const tcp_sock* tp = tcp_sk(listener);
  const tcp_cookie_values* cv = tp->cookie_record;
  xvp->cookie_always_in = tp->rx_opt.cookie_always_in;
  const bool wanted = sysctl_tcp_cookie_size > 0 || (cv && cv->cookie_wanted_len > 0);
  if (opt.cookie_len && cookie && opt.ts_seen && !tp->rx_opt.cookie_never_out && wanted) {
    tcp_cookie_generator(xvp->workspace);
    u32* message = xvp->workspace + COOKIE_DIGEST_WORDS;
    const iphdr* iph = ip_hdr(syn);
    message[0] ^= iph->daddr;
    message[1] ^= iph->saddr;
    // The initiator's cookie follows the addresses (at most 16 of the 56
    // message bytes left).
    u8* rest = reinterpret_cast<u8*>(message + 2);
    for (int i = 0; i < opt.cookie_len - TCPOLEN_COOKIE_BASE; ++i) rest[i] ^= cookie[i];
    xvp->cookie_len = opt.cookie_len;
    xvp->cookie_never_out = 0;
    return true;
  }
  xvp->cookie_len = 0;
  xvp->cookie_never_out = 1;
  return !tp->rx_opt.cookie_always_in;
}

void tcp_take_synack_cookie(tcp_sock* tp, u8 cookie_len, const u8* cookie) {
  tcp_cookie_values* cv = tp->cookie_record;
  if (!cv || !cv->cookie_bytes_len || !cookie_len || !cookie) return;
  const u32 size = cookie_len - TCPOLEN_COOKIE_BASE;
  const u32 pair = size + cv->cookie_wanted_len;
  if (pair > TCP_COOKIE_PAIR_SIZE) return;
  memcpy(cv->cookie_bytes + cv->cookie_wanted_len, cookie, size);
  cv->cookie_bytes_len = static_cast<u8>(pair);
}

void tcp_synack_data_choose(const sock* listener, request_sock* req) {
  if (req->synack_data_record) return;
  tcp_cookie_values* cv = tcp_sk(listener)->cookie_record;
  if (!cv || !cv->syn_data_fixed || !cv->syn_data_len) return;
  // The record's data bytes never change once written (new data takes a
  // new record), so a reference keeps them for every resend.
  kref_get(&cv->refcount);
  req->synack_data_record = cv;
  req->synack_data_len = cv->syn_data_len;
}

void tcp_synack_data_release(request_sock* req) {
  tcp_cookie_values_put(req->synack_data_record);
  req->synack_data_record = nullptr;
}

}  // namespace zelvo
