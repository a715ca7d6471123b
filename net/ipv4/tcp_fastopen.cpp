// Fast Open cookies of a server: one AES key for the whole system, drawn
// at start-up and replaceable through net.ipv4.tcp_fastopen_key; a client's
// cookie is its address encrypted under that key.
#include <zelvo/crypto.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {

struct tcp_fastopen_ctx {
  crypto_cipher* tfm;
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  rcu_head rcu;
};

tcp_fastopen_ctx* tcp_fastopen_ctx_current;
spinlock tcp_fastopen_ctx_lock;

void ctx_free(rcu_head* head) {
  auto* ctx = container_of(head, tcp_fastopen_ctx, rcu);
  crypto_free_cipher(ctx->tfm);
  kfree(ctx);
}

// The key as four 32-bit words in the processor's byte order.
void key_words(const u8* key, u32 words[4]) { memcpy(words, key, TCP_FASTOPEN_KEY_LENGTH); }

}  // namespace

int tcp_fastopen_reset_cipher(const void* key, unsigned int len) {
  auto* ctx = static_cast<tcp_fastopen_ctx*>(kmalloc(sizeof(tcp_fastopen_ctx), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
  if (IS_ERR(ctx->tfm)) {
    int err = static_cast<int>(PTR_ERR(ctx->tfm));
    kfree(ctx);
    printk(KERN_ERR "TCP: TFO aes cipher alloc error: %d\n", err);
    return err;
  }
  int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8*>(key), len);
  if (err) {
    printk(KERN_ERR "TCP: TFO cipher key error: %d\n", err);
    crypto_free_cipher(ctx->tfm);
    kfree(ctx);
    printk(KERN_ERR "TCP: TFO aes cipher alloc error: %d\n", err);
    return err;
  }
  memcpy(ctx->key, key, len < TCP_FASTOPEN_KEY_LENGTH ? len : TCP_FASTOPEN_KEY_LENGTH);
  spin_lock(&tcp_fastopen_ctx_lock);
  tcp_fastopen_ctx* old = tcp_fastopen_ctx_current;
  rcu_assign_pointer(tcp_fastopen_ctx_current, ctx);
  spin_unlock(&tcp_fastopen_ctx_lock);
  if (old) call_rcu(&old->rcu, ctx_free);
  return 0;
}

void tcp_fastopen_cookie_gen(u32 addr, tcp_fastopen_cookie* foc) {
  rcu_read_lock();
  tcp_fastopen_ctx* ctx = rcu_dereference(tcp_fastopen_ctx_current);
  if (ctx) {
    u8 block[16] = {};
    memcpy(block, &addr, sizeof addr);  // as on the wire
    u8 out[16];
    crypto_cipher_encrypt_one(ctx->tfm, out, block);
    memcpy(foc->val, out, TCP_FASTOPEN_COOKIE_SIZE);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
  }
  rcu_read_unlock();
}

int proc_tcp_fastopen_key(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  constexpr int TEXT_MAX = 42;
  auto* text = static_cast<char*>(kmalloc(TEXT_MAX, GFP_KERNEL));
  if (!text) return -ENOMEM;
  u32 words[4] = {};
  rcu_read_lock();
  if (tcp_fastopen_ctx* ctx = rcu_dereference(tcp_fastopen_ctx_current)) key_words(ctx->key, words);
  rcu_read_unlock();
  snprintf(text, TEXT_MAX, "%08x-%08x-%08x-%08x", words[0], words[1], words[2], words[3]);
  ctl_table row = *ctl;
  row.data = text;
  row.maxlen = TEXT_MAX;
  int err = proc_dostring(&row, write, buffer, lenp, ppos);
  if (write && err == 0) {
    if (sscanf(text, "%x-%x-%x-%x", &words[0], &words[1], &words[2], &words[3]) != 4) err = -EINVAL;
    else tcp_fastopen_reset_cipher(words, TCP_FASTOPEN_KEY_LENGTH);
  }
  kfree(text);
  return err;
}

int sysctl_tcp_fastopen;

void tcp_fastopen_prepare_syn(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  u16 mss = 0;
  tcp_fastopen_cookie cached;
  cached.len = -1;
  int losses = 0;
  u32 last_loss = 0;
  tcp_fastopen_cache_get(sk, &mss, &cached, &losses, &last_loss);
  // Recent losses hold the option back for 60 s doubled per loss (the
  // doubling stops at 2^15 so that the span stays a valid jiffies delta).
  int shift = losses < 15 ? losses : 15;
  if (losses > 1 && static_cast<s32>(jiffies - (last_loss + (60000u << shift))) < 0) return;
  // No data rides on the SYN, so it asks for a cookie rather than spending one.
  tp->fastopen_cookie.len = 0;
  tp->fastopen_flags |= TCP_FO_SEND_OPTION;
}

int tcp_sendmsg_fastopen(sock* sk, msghdr* m) {
  tcp_sock* tp = tcp_sk(sk);
  if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE)) return -EOPNOTSUPP;
  if (tp->fastopen_flags & TCP_FO_CONNECT) return -EALREADY;
  tp->fastopen_flags |= TCP_FO_CONNECT;
  int err = inet_stream_connect(sk->sk_socket, static_cast<sockaddr*>(m->msg_name), m->msg_namelen,
                                (m->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
  tp->fastopen_flags &= static_cast<u8>(~TCP_FO_CONNECT);
  return err;
}

void tcp_fastopen_check(sock* sk, u32 saddr, const tcp_fastopen_cookie* foc, tcp_fastopen_cookie* reply) {
  reply->len = -1;
  if (foc->len < 0) return;  // no option, or a cookie of a length no server makes
  const fastopen_queue* fq = inet_csk(sk)->icsk_accept_queue.fastopenq;
  if (!(sysctl_tcp_fastopen & TFO_SERVER_ENABLE) || !fq || fq->max_qlen <= 0) return;
  tcp_fastopen_cookie valid;
  valid.len = -1;
  tcp_fastopen_cookie_gen(saddr, &valid);
  if (valid.len != static_cast<s8>(TCP_FASTOPEN_COOKIE_SIZE)) return;  // no key yet
  if (foc->len == valid.len && !memcmp(foc->val, valid.val, TCP_FASTOPEN_COOKIE_SIZE)) return;
  *reply = valid;
}

namespace {

int tcp_fastopen_init() {
  spin_lock_init(&tcp_fastopen_ctx_lock);
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  get_random_bytes(key, sizeof key);
  tcp_fastopen_reset_cipher(key, sizeof key);
  return 0;
}
late_initcall(tcp_fastopen_init);

}  // namespace

}  // namespace zelvo
