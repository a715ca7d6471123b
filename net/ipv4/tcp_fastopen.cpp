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
