// The socket system calls (o32 register values in, result or negated error out).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

s32 sys_socket(s32 family, s32 type, s32 protocol);
s32 sys_socketpair(s32 family, s32 type, s32 protocol, u32 usockvec);
s32 sys_bind(s32 fd, u32 umyaddr, s32 addrlen);
s32 sys_listen(s32 fd, s32 backlog);
s32 sys_accept4(s32 fd, u32 upeer_sockaddr, u32 upeer_addrlen, s32 flags);
s32 sys_accept(s32 fd, u32 upeer_sockaddr, u32 upeer_addrlen);
s32 sys_connect(s32 fd, u32 uservaddr, s32 addrlen);
s32 sys_getsockname(s32 fd, u32 usockaddr, u32 usockaddr_len);
s32 sys_getpeername(s32 fd, u32 usockaddr, u32 usockaddr_len);
s32 sys_sendto(s32 fd, u32 buff, u32 len, u32 flags, u32 addr, s32 addr_len);
s32 sys_send(s32 fd, u32 buff, u32 len, u32 flags);
s32 sys_recvfrom(s32 fd, u32 ubuf, u32 size, u32 flags, u32 addr, u32 addr_len);
s32 sys_recv(s32 fd, u32 ubuf, u32 size, u32 flags);
s32 sys_setsockopt(s32 fd, s32 level, s32 optname, u32 optval, s32 optlen);
s32 sys_getsockopt(s32 fd, s32 level, s32 optname, u32 optval, u32 optlen);
s32 sys_shutdown(s32 fd, s32 how);
s32 sys_sendmsg(s32 fd, u32 msg, u32 flags);
s32 sys_recvmsg(s32 fd, u32 msg, u32 flags);
s32 sys_sendmmsg(s32 fd, u32 mmsg, u32 vlen, u32 flags);
s32 sys_recvmmsg(s32 fd, u32 mmsg, u32 vlen, u32 flags, u32 timeout);
s32 sys_socketcall(s32 call, u32 args);

}  // namespace zelvo
