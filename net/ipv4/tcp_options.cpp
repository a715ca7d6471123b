// The TCP option parser: the options of a received header into the
// received-options record and the SACK blocks it carries. Option bytes come
// from the wire, so every length is checked before it is used.
#include <zelvo/net/tcp.h>

namespace zelvo {


void tcp_parse_options_raw(const u8* ptr, int length, tcp_options_received* opt_rx, bool syn, tcp_sack_block* sacks,
                           tcp_fastopen_cookie* foc, const u8** cookie) {
  opt_rx->saw_wscale = 0;
  opt_rx->saw_sack_perm = 0;
  opt_rx->ts_seen = 0;
  opt_rx->num_sacks = 0;
  opt_rx->sack_offset = 0;
  const u8* start = ptr;
  while (length > 0) {
    u8 opcode = *ptr++;
    switch (opcode) {
      case TCPOPT_EOL:
        return;
      case TCPOPT_NOP:
        length--;
        continue;
      default: {
        if (length < 2) return;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length) return;  // silly or partial option
        switch (opcode) {
          case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && syn) {
              u16 in_mss = static_cast<u16>(ptr[0] << 8 | ptr[1]);
              if (in_mss) {
                if (opt_rx->user_mss_limit && opt_rx->user_mss_limit < in_mss) in_mss = opt_rx->user_mss_limit;
                opt_rx->peer_mss_limit = in_mss;
              }
            }
            break;
          case TCPOPT_WINDOW:
            if (opsize == TCPOLEN_WINDOW && syn) {
              u8 snd_wscale = ptr[0];
              opt_rx->saw_wscale = 1;
              opt_rx->send_wscale = snd_wscale > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : snd_wscale;
            }
            break;
          case TCPOPT_TIMESTAMP:
            if (opsize == TCPOLEN_TIMESTAMP) {
              opt_rx->ts_seen = 1;
              opt_rx->last_tsval = tcp_get_be32(ptr);
              opt_rx->last_tsecr = tcp_get_be32(ptr + 4);
            }
            break;
          case TCPOPT_SACK_PERM:
            if (opsize == TCPOLEN_SACK_PERM && syn) opt_rx->saw_sack_perm = 1;
            break;
          case TCPOPT_SACK:
            if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK)) {
              opt_rx->sack_offset = static_cast<u16>(ptr - 2 - start + sizeof(tcphdr));
              int n = (opsize - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
              if (n > TCP_NUM_SACKS) n = TCP_NUM_SACKS;
              for (int i = 0; sacks && i < n; ++i) {
                sacks[i].start_seq = tcp_get_be32(ptr + 8 * i);
                sacks[i].end_seq = tcp_get_be32(ptr + 8 * i + 4);
              }
              opt_rx->num_sacks = static_cast<u8>(n);
            }
            break;
          case TCPOPT_COOKIE:
            // An even length from 10 to 18: 8 to 16 bytes of cookie.
            if (opsize >= TCPOLEN_COOKIE_MIN && opsize <= TCPOLEN_COOKIE_MAX && !(opsize & 1)) {
              opt_rx->cookie_len = static_cast<u8>(opsize);
              if (cookie) *cookie = ptr;
            }
            break;
          case TCPOPT_EXP:
            // Fast Open: the magic, then a cookie of 4 to 16 bytes, or none (a request).
            if (opsize >= 4 && foc && syn && !(opsize & 1) &&
                static_cast<u16>(ptr[0] << 8 | ptr[1]) == TCPOPT_FASTOPEN_MAGIC) {
              int len = opsize - 4;
              if (len >= 4 && len <= static_cast<int>(TCP_FASTOPEN_COOKIE_MAX)) {
                for (int i = 0; i < len; ++i) foc->val[i] = ptr[2 + i];
                foc->len = static_cast<s8>(len);
              } else {
                foc->len = static_cast<s8>(len ? -1 : 0);
              }
            }
            break;
          default:
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
      }
    }
  }
}

void tcp_parse_options(const sk_buff* skb, tcp_options_received* opt_rx, bool syn, tcp_sack_block* sacks,
                       tcp_fastopen_cookie* foc, const u8** cookie) {
  const tcphdr* th = tcp_hdr(skb);
  int length = static_cast<int>(th->doff() * 4) - static_cast<int>(sizeof(tcphdr));
  tcp_parse_options_raw(reinterpret_cast<const u8*>(th + 1), length, opt_rx, syn, sacks, foc, cookie);
}

}  // namespace zelvo
