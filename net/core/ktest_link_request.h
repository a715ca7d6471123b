// For kernel tests: link requests of routing netlink assembled attribute
// by attribute and sent on a kernel routing socket.
#pragma once

#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

namespace zelvo::ktest {

// A request assembled attribute by attribute.
struct link_request {
  alignas(4) u8 buf[512];
  u32 len;
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }
  ifinfomsg* ifm() { return reinterpret_cast<ifinfomsg*>(buf + NLMSG_HDRLEN); }

  link_request(u16 type, u16 flags) {
    memset(buf, 0, sizeof buf);
    len = NLMSG_HDRLEN + sizeof(ifinfomsg);
    *hdr() = {0, type, static_cast<u16>(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
  }
  // Opens an attribute; returns its offset for close().
  u32 open(u16 type) {
    u32 at = len;
    auto* a = reinterpret_cast<nlattr*>(buf + at);
    a->nla_type = type;
    len += NLA_HDRLEN;
    return at;
  }
  void close(u32 at) {
    reinterpret_cast<nlattr*>(buf + at)->nla_len = static_cast<u16>(len - at);
    len = (len + 3) & ~3u;
  }
  void put(u16 type, const void* data, u32 size) {
    u32 at = open(type);
    memcpy(buf + len, data, size);
    len += size;
    close(at);
  }
  void put_u32(u16 type, u32 v) { put(type, &v, 4); }
  void put_str(u16 type, const char* s) { put(type, s, static_cast<u32>(strlen(s)) + 1); }
  void put_kind(const char* kind, int data_value = -1) {
    u32 info = open(IFLA_LINKINFO);
    put_str(IFLA_INFO_KIND, kind);
    if (data_value >= 0) {
      u32 d = open(IFLA_INFO_DATA);
      put_u32(1, static_cast<u32>(data_value));
      close(d);
    }
    close(info);
  }
};

// Sends the request on a routing socket and returns the acknowledgement's error.
inline int send_request(socket* sock, link_request& req) {
  req.hdr()->nlmsg_len = req.len;
  msghdr m = {};
  kvec iov = {req.buf, req.len};
  if (kernel_sendmsg(sock, &m, &iov, 1, req.len) != static_cast<int>(req.len)) return 1;
  alignas(4) u8 answer[1024];
  for (;;) {
    msghdr r = {};
    kvec riov = {answer, sizeof answer};
    int n = kernel_recvmsg(sock, &r, &riov, 1, sizeof answer, MSG_DONTWAIT);
    if (n < static_cast<int>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return 2;
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    if (h->nlmsg_type == NLMSG_ERROR) return reinterpret_cast<nlmsgerr*>(answer + NLMSG_HDRLEN)->error;
  }
}

}  // namespace zelvo::ktest
