// Socket and interface ioctl numbers (MIPS) and the interface request.
#pragma once

#include <zelvo/socket.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 FIOSETOWN = 0x8004667C;
inline constexpr u32 SIOCSPGRP = 0x80047308;
inline constexpr u32 FIOGETOWN = 0x4004667B;
inline constexpr u32 SIOCGPGRP = 0x40047309;

// The receive time stamp of the last packet, as timeval and as timespec.
inline constexpr u32 SIOCGSTAMP = 0x8906;
inline constexpr u32 SIOCGSTAMPNS = 0x8907;
inline constexpr u32 SIOCGIFNAME = 0x8910;
inline constexpr u32 SIOCSIFLINK = 0x8911;
inline constexpr u32 SIOCGIFCONF = 0x8912;
inline constexpr u32 SIOCGIFFLAGS = 0x8913;
inline constexpr u32 SIOCSIFFLAGS = 0x8914;
inline constexpr u32 SIOCGIFMETRIC = 0x891D;
inline constexpr u32 SIOCSIFMETRIC = 0x891E;
inline constexpr u32 SIOCGIFMEM = 0x891F;
inline constexpr u32 SIOCSIFMEM = 0x8920;
inline constexpr u32 SIOCGIFMTU = 0x8921;
inline constexpr u32 SIOCSIFMTU = 0x8922;
inline constexpr u32 SIOCSIFNAME = 0x8923;
inline constexpr u32 SIOCSIFHWADDR = 0x8924;
inline constexpr u32 SIOCGIFHWADDR = 0x8927;
inline constexpr u32 SIOCGIFSLAVE = 0x8929;
inline constexpr u32 SIOCSIFSLAVE = 0x8930;
inline constexpr u32 SIOCADDMULTI = 0x8931;
inline constexpr u32 SIOCDELMULTI = 0x8932;
inline constexpr u32 SIOCGIFINDEX = 0x8933;
inline constexpr u32 SIOCSIFPFLAGS = 0x8934;
inline constexpr u32 SIOCSIFHWBROADCAST = 0x8937;
inline constexpr u32 SIOCGIFBR = 0x8940;
inline constexpr u32 SIOCSIFBR = 0x8941;
inline constexpr u32 SIOCGIFTXQLEN = 0x8942;
inline constexpr u32 SIOCSIFTXQLEN = 0x8943;
inline constexpr u32 SIOCETHTOOL = 0x8946;
inline constexpr u32 SIOCGMIIPHY = 0x8947;
inline constexpr u32 SIOCGMIIREG = 0x8948;
inline constexpr u32 SIOCSMIIREG = 0x8949;
inline constexpr u32 SIOCWANDEV = 0x894A;
inline constexpr u32 SIOCGIFMAP = 0x8970;
inline constexpr u32 SIOCSIFMAP = 0x8971;
inline constexpr u32 SIOCADDDLCI = 0x8980;
inline constexpr u32 SIOCDELDLCI = 0x8981;
inline constexpr u32 SIOCGIFVLAN = 0x8982;
inline constexpr u32 SIOCSIFVLAN = 0x8983;
inline constexpr u32 SIOCBONDENSLAVE = 0x8990;
inline constexpr u32 SIOCBONDINFOQUERY = 0x8994;
inline constexpr u32 SIOCBONDCHANGEACTIVE = 0x8995;
inline constexpr u32 SIOCBRADDBR = 0x89A0;
inline constexpr u32 SIOCBRDELBR = 0x89A1;
inline constexpr u32 SIOCBRADDIF = 0x89A2;
inline constexpr u32 SIOCBRDELIF = 0x89A3;
inline constexpr u32 SIOCSHWTSTAMP = 0x89B0;
inline constexpr u32 SIOCDEVPRIVATE = 0x89F0;
inline constexpr u32 SIOCIWFIRST = 0x8B00;
inline constexpr u32 SIOCIWLAST = 0x8BFF;

struct ifmap {
  u32 mem_start;
  u32 mem_end;
  u16 base_addr;
  u8 irq;
  u8 dma;
  u8 port;
  u8 pad[3];
};
static_assert(sizeof(ifmap) == 16);

struct ifreq {
  char ifr_name[16];
  union {
    sockaddr ifr_addr;
    s16 ifr_flags;
    s32 ifr_ivalue;
    char ifr_newname[16];
    u32 ifr_data;
    ifmap ifr_map;
  };
};
static_assert(sizeof(ifreq) == 32);

struct ifconf {
  s32 ifc_len;
  u32 ifc_buf;
};
static_assert(sizeof(ifconf) == 8);

// Interface-list handlers of the address families.
using gifconf_func_t = int (*)(net_device* dev, u32 bufptr, int len);
int register_gifconf(u32 family, gifconf_func_t gifconf);

}  // namespace zelvo
