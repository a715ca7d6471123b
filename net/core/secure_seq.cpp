// Keyed hashes of connection identities: one MD5 block transform over the
// secret, starting from a state made of the identity's words.
#include <zelvo/cryptohash.h>
#include <zelvo/init.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/random.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

u32 net_secret[16];

namespace {

u32 hash_state(u32 a, u32 b, u32 c, u32 d, const u32* block) {
  u32 state[MD5_HASH_WORDS] = {a, b, c, d};
  md5_transform(state, block);
  return state[0];
}

// The IPv6 forms: the source address as state, the destination address
// and a word of ports mixed into the front of the secret.
u32 hash_v6(const u32* saddr, const u32* daddr, u32 ports) {
  u32 block[MD5_BLOCK_WORDS];
  for (int i = 0; i < 4; ++i) block[i] = net_secret[i] + daddr[i];
  block[4] = net_secret[4] + ports;
  for (int i = 5; i < 16; ++i) block[i] = net_secret[i];
  return hash_state(saddr[0], saddr[1], saddr[2], saddr[3], block);
}

// A clock that advances by one every 64 ns.
u32 seq_clock() { return static_cast<u32>(static_cast<u64>(ktime_to_ns(ktime_get_real())) >> 6); }

}  // namespace

int net_secret_init() {
  get_random_bytes(net_secret, sizeof net_secret);
  return 0;
}
late_initcall(net_secret_init);

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) {
  return hash_state(saddr, daddr, static_cast<u32>(sport) << 16 | dport, net_secret[15], net_secret) + seq_clock();
}

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport) {
  return hash_state(saddr, daddr, dport ^ net_secret[14], net_secret[15], net_secret);
}

u32 secure_ip_id(u32 daddr) { return hash_state(daddr, net_secret[13], net_secret[14], net_secret[15], net_secret); }

u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport) { return hash_v6(saddr, daddr, dport); }

u32 secure_ipv6_id(const u32* daddr) { return hash_state(daddr[0], daddr[1], daddr[2], daddr[3], net_secret); }

u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport) {
  return hash_v6(saddr, daddr, static_cast<u32>(sport) << 16 | dport) + seq_clock();
}

}  // namespace zelvo
