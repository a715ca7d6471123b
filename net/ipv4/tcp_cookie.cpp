// Cookie transactions: the counted record of a sock's cookie exchange,
// and the secret that cookies are made from. The secret is two
// records of random words; the generating one is renewed when it expires,
// the first time soon after boot and then at long, slightly randomised
// intervals. Users set the wanted sizes, or refuse cookies, through a
// socket option.
#include "tcp_cookie.h"

#include <asm/uaccess.h>
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_util.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

tcp_cookie_values* tcp_cookie_values_alloc(u32 extra, gfp_t gfp) {
  auto* cv = static_cast<tcp_cookie_values*>(kzalloc(sizeof(tcp_cookie_values) + extra, gfp));
  if (cv) kref_init(&cv->refcount);
  return cv;
}

void tcp_cookie_values_release(kref* ref) {
  // The count is the record's first field.
  kfree(reinterpret_cast<tcp_cookie_values*>(ref));
}

namespace {

struct cookie_secret {
  u32 words[COOKIE_WORKSPACE_WORDS];
  u32 expires;
};

cookie_secret secrets[2];
cookie_secret* generating = &secrets[0];
cookie_secret* primary = &secrets[0];
cookie_secret* secondary = &secrets[1];
spinlock secret_lock;

// Copies the generating record when it is still valid at now.
bool copy_if_valid(u32* workspace, u32 now) {
  const cookie_secret* cs = __atomic_load_n(&generating, __ATOMIC_ACQUIRE);
  if (!time_before(now, cs->expires)) return false;
  memcpy(workspace, cs->words, sizeof cs->words);
  return true;
}

u32 pick(const u32* w, u32 selector, u32 mask) { return w[COOKIE_DIGEST_WORDS + (selector & 15)] & mask; }

}  // namespace

void tcp_cookie_secret_init() {
  memset(secrets, 0, sizeof secrets);
  // Due at once: the first cookie asked for makes a real secret.
  secrets[0].expires = secrets[1].expires = static_cast<u32>(jiffies);
  generating = primary = &secrets[0];
  secondary = &secrets[1];
  spin_lock_init(&secret_lock);
}

int tcp_cookie_generator(u32* workspace) {
  const u32 now = static_cast<u32>(jiffies);
  local_bh_disable();
  bool done = copy_if_valid(workspace, now);
  local_bh_enable();
  if (done) return 0;
  spin_guard_bh guard(&secret_lock);
  if (copy_if_valid(workspace, now)) return 0;  // another CPU renewed it meanwhile
  get_random_bytes(workspace, COOKIE_WORKSPACE_WORDS * sizeof(u32));
  if (primary->expires == secondary->expires) {
    // The first renewal after boot: mix in the wall clock, which the
    // random pool may not yet have seen, and renew again soon.
    timespec tv;
    getnstimeofday(&tv);
    workspace[COOKIE_DIGEST_WORDS] ^= static_cast<u32>(tv.tv_nsec);
    secondary->expires = now + 60000 + pick(workspace, workspace[0], 0x0f);
  } else {
    secondary->expires = now + 600000 + pick(workspace, workspace[1], 0xff);
    primary->expires = now + 120000 + pick(workspace, workspace[2], 0x1f);
  }
  memcpy(secondary->words, workspace, sizeof secondary->words);
  // Readers that take the pointer see complete words.
  __atomic_store_n(&generating, secondary, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace zelvo

namespace zelvo {

namespace {

bool valid_request(const tcp_cookie_transactions& ct) {
  if (ct.used > TCP_COOKIE_VALUE_MAX || ct.syn_data_wanted > TCP_MSS_DESIRED) return false;
  if (!ct.cookie_wanted) return true;
  return !(ct.cookie_wanted & 1) && ct.cookie_wanted >= TCP_COOKIE_MIN && ct.cookie_wanted <= TCP_COOKIE_MAX;
}

// Stops all cookie exchange on the sock.
void refuse_cookies(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  lock_sock(sk);
  tcp_cookie_values_put(tp->cookie_record);
  tp->cookie_record = nullptr;
  tp->rx_opt.cookie_always_in = 0;
  tp->rx_opt.cookie_never_out = 1;
  release_sock(sk);
}

}  // namespace

int tcp_cookie_setsockopt(sock* sk, u32 optval, u32 optlen) {
  tcp_cookie_transactions ct;
  if (optlen < sizeof ct) return -EINVAL;
  if (copy_from_user(&ct, optval, sizeof ct)) return -EFAULT;
  if (!valid_request(ct)) return -EINVAL;
  if (ct.flags & TCP_COOKIE_OUT_NEVER) {
    refuse_cookies(sk);
    return 0;
  }
  tcp_sock* tp = tcp_sk(sk);
  // Allocated before the sock is taken: the allocation may sleep.
  tcp_cookie_values* fresh = nullptr;
  if (ct.used > 0 ||
      (!tp->cookie_record && (sysctl_tcp_cookie_size > 0 || ct.cookie_wanted > 0 || ct.syn_data_wanted > 0))) {
    fresh = tcp_cookie_values_alloc(ct.used, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
  }
  lock_sock(sk);
  tp->rx_opt.cookie_always_in = (ct.flags & TCP_COOKIE_IN_ALWAYS) ? 1 : 0;
  tp->rx_opt.cookie_never_out = 0;
  tcp_cookie_values* cv = tp->cookie_record;
  if (fresh) {
    tcp_cookie_values_put(cv);
    cv = fresh;
  }
  if (cv) {
    cv->cookie_wanted_len = ct.cookie_wanted;
    if (ct.used > 0) {
      memcpy(cv->syn_data, ct.value, ct.used);
      cv->syn_data_len = ct.used & 0x7ff;
      cv->syn_data_fixed = 1;
    } else {
      cv->syn_data_len = ct.syn_data_wanted & 0x7ff;
      cv->syn_data_fixed = 0;
    }
  }
  tp->cookie_record = cv;
  release_sock(sk);
  return 0;
}

int tcp_cookie_getsockopt(sock* sk, u32 optval, u32 optlen, u32 len) {
  tcp_cookie_transactions ct;
  if (len < sizeof ct) return -EINVAL;
  memset(&ct, 0, sizeof ct);
  const tcp_sock* tp = tcp_sk(sk);
  ct.flags = static_cast<u16>((tp->rx_opt.cookie_always_in ? TCP_COOKIE_IN_ALWAYS : 0) |
                              (tp->rx_opt.cookie_never_out ? TCP_COOKIE_OUT_NEVER : 0));
  if (const tcp_cookie_values* cv = tp->cookie_record) {
    if (cv->syn_data_in) ct.flags |= TCP_S_DATA_IN_FLAG;
    if (cv->syn_data_out) ct.flags |= TCP_S_DATA_OUT_FLAG;
    ct.cookie_wanted = cv->cookie_wanted_len;
    ct.syn_data_wanted = cv->syn_data_len;
    memcpy(ct.value, cv->cookie_bytes, cv->cookie_bytes_len);
    ct.used = cv->cookie_bytes_len;
  }
  const s32 stored = sizeof ct;
  if (put_user(stored, optlen) || copy_to_user(optval, &ct, sizeof ct)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
