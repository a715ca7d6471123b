// Kernel side of the lo captures: a tap on lo that records every frame
// received there as a pcap record (link type 1, Ethernet), and the file
// header. The suite's tool hands the bytes to zs_pcap_write.
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" void zs_pcap_write(const zelvo::u8* bytes, zelvo::u32 len);

namespace zelvo::ktest {

inline void pcap_put32(u8* p, u32 v) { memcpy(p, &v, 4); }
inline void pcap_put16(u8* p, u16 v) { memcpy(p, &v, 2); }

inline u32 lo_frames;

inline int lo_capture(sk_buff* skb, net_device*, packet_type*, net_device*) {
  const u32 mac_len = static_cast<u32>(skb->data - skb_mac_header(skb));
  const u32 len = mac_len + skb->len;
  u8 record[16] = {};
  pcap_put32(record, lo_frames / 1000);
  pcap_put32(record + 4, (lo_frames % 1000) * 1000);  // one millisecond apart
  pcap_put32(record + 8, len);
  pcap_put32(record + 12, len);
  // The frame is shared with the other receivers, and its data may sit
  // partly in pages (one offloaded UDP datagram): it is copied out whole.
  u8* bytes = static_cast<u8*>(kmalloc(len, GFP_ATOMIC));
  if (bytes) {
    memcpy(bytes, skb_mac_header(skb), mac_len);
    skb_copy_bits(skb, 0, bytes + mac_len, static_cast<int>(skb->len));
    zs_pcap_write(record, sizeof record);
    zs_pcap_write(bytes, len);
    kfree(bytes);
    ++lo_frames;
  }
  kfree_skb(skb);
  return 0;
}

inline packet_type lo_tap = {.type = 0x0300 /* ETH_P_ALL, network order */, .func = lo_capture};

// The pcap file header: version 2.4, snap length 65535, Ethernet.
inline void pcap_write_header() {
  u8 header[24] = {};
  pcap_put32(header, 0xA1B2C3D4);
  pcap_put16(header + 4, 2);
  pcap_put16(header + 6, 4);
  pcap_put32(header + 16, 65535);
  pcap_put32(header + 20, 1);
  zs_pcap_write(header, sizeof header);
}

}  // namespace zelvo::ktest
