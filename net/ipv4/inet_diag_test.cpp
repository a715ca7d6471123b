// Socket diagnostics of TCP sockets: the handler table, the checks and runs
// of filter programs (a table of programs, including conditions no MIPS
// program can reach here, such as IPv4-mapped IPv6 addresses), and a MIPS
// program that lists sockets as a socket-listing tool does
// (user/programs/tcp_diag.c).
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_diag.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

#include "inet_diag_internal.h"
#include "ktest_inet.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

// A program as bytes: operations and their operands, 4 bytes at a time.
struct program {
  u8 bytes[64];
  int len;
};

constexpr u32 word(u8 code, u8 yes, u16 no) { return static_cast<u32>(code) | static_cast<u32>(yes) << 8 | static_cast<u32>(no) << 16; }

template <typename... Words>
program make(Words... words) {
  program p{};
  const u32 list[] = {0u, static_cast<u32>(words)...};
  for (size_t i = 1; i < sizeof list / sizeof list[0]; ++i) {
    memcpy(p.bytes + p.len, &list[i], 4);
    p.len += 4;
  }
  return p;
}

// An address condition word: family, prefix length, padding.
constexpr u32 cond(u8 family, u8 plen) { return static_cast<u32>(family) | static_cast<u32>(plen) << 8; }
constexpr u32 ANY_PORT = 0xFFFFFFFFu;

KTEST(inet_diag, filter_programs_checked_and_run) {
  const u32 lo_addr = htonl_c(0x7F000001);
  struct {
    const char* name;
    program prog;
    int audit;
    bool accepts;  // for the entry 127.0.0.1:5000 -> 127.0.0.1:80
  } cases[] = {
      {"empty", make(), 0, true},
      {"nop", make(word(BC_NOP, 4, 0)), 0, true},
      {"jmp over nothing", make(word(BC_JMP, 4, 4)), 0, true},
      {"sport >= 4000", make(word(BC_SPORT_GE, 8, 12), word(0, 0, 4000)), 0, true},
      {"sport <= 4000", make(word(BC_SPORT_LE, 8, 12), word(0, 0, 4000)), 0, false},
      {"dport in 80..80", make(word(BC_DPORT_GE, 8, 20), word(0, 0, 80), word(BC_DPORT_LE, 8, 12), word(0, 0, 80)), 0,
       true},
      {"auto port", make(word(BC_AUTO, 4, 8)), 0, true},
      {"src 127/8", make(word(BC_SADDR_COND, 16, 20), cond(AF_INET, 8), ANY_PORT, htonl_c(0x7F000000)), 0, true},
      {"src 10/8", make(word(BC_SADDR_COND, 16, 20), cond(AF_INET, 8), ANY_PORT, htonl_c(0x0A000000)), 0, false},
      {"dst port 81", make(word(BC_DADDR_COND, 12, 16), cond(0, 0), 81), 0, false},
      {"dst port 80", make(word(BC_DADDR_COND, 12, 16), cond(0, 0), 80), 0, true},
      {"src /31 odd bits", make(word(BC_SADDR_COND, 16, 20), cond(AF_INET, 31), ANY_PORT, htonl_c(0x7F000000)), 0,
       true},
      {"prefix 33", make(word(BC_SADDR_COND, 16, 20), cond(AF_INET, 33), ANY_PORT, lo_addr), -EINVAL, false},
      {"family 7", make(word(BC_SADDR_COND, 16, 20), cond(7, 0), ANY_PORT, lo_addr), -EINVAL, false},
      {"address cut short", make(word(BC_SADDR_COND, 12, 16), cond(AF_INET, 8), ANY_PORT), -EINVAL, false},
      {"code 9", make(word(9, 4, 8)), -EINVAL, false},
      {"port operand missing", make(word(BC_SPORT_GE, 4, 8)), -EINVAL, false},
      {"no into an operand",
       make(word(BC_SPORT_GE, 8, 12), word(0, 0, 1), word(BC_SPORT_LE, 8, 12), word(0, 0, 1)), -EINVAL, false},
      {"no not a multiple of 4", make(word(BC_JMP, 4, 6), word(BC_NOP, 4, 0)), -EINVAL, false},
      {"yes past the end", make(word(BC_NOP, 12, 0)), -EINVAL, false},
      {"yes of 0", make(word(BC_NOP, 0, 0)), -EINVAL, false},
  };
  diag_entry e{};
  e.family = AF_INET;
  e.saddr[0] = e.daddr[0] = lo_addr;
  e.sport = 5000;
  e.dport = 80;
  for (auto& c : cases) {
    bool ok = KEXPECT_EQ(inet_diag_bc_audit(c.prog.bytes, c.prog.len), c.audit);
    if (ok && !c.audit) ok = KEXPECT_EQ(inet_diag_bc_run(c.prog.bytes, c.prog.len, e), c.accepts);
    if (!ok) printk("case %s\n", c.name);
  }
  KEXPECT_EQ(inet_diag_bc_audit(nullptr, -4), -EINVAL);
  program tail = make(word(BC_NOP, 4, 0));
  KEXPECT_EQ(inet_diag_bc_audit(tail.bytes, 6), -EINVAL);  // two bytes that are no operation

  // A port given explicitly makes the entry fail the automatic-port test.
  program autop = make(word(BC_AUTO, 4, 8));
  e.userlocks = SOCK_BINDPORT_LOCK;
  KEXPECT(!inet_diag_bc_run(autop.bytes, autop.len, e));

  // An IPv4 condition matches the IPv4-mapped address of an IPv6 entry.
  program v4 = make(word(BC_SADDR_COND, 16, 20), cond(AF_INET, 24), ANY_PORT, htonl_c(0xC0A80100));
  diag_entry v6{};
  v6.family = 10;
  v6.saddr[2] = htonl_c(0xFFFF);
  v6.saddr[3] = htonl_c(0xC0A80107);
  KEXPECT(inet_diag_bc_run(v4.bytes, v4.len, v6));
  v6.saddr[2] = htonl_c(0xFFFE);
  KEXPECT(!inet_diag_bc_run(v4.bytes, v4.len, v6));
}

KTEST(inet_diag, handler_table) {
  ktest::inet_up();
  KASSERT_EQ(tcp_diag_init(), 0);
  diag_proto_handler tcp_again = {.dump = nullptr, .dump_one = nullptr, .get_info = nullptr, .type = IPPROTO_TCP};
  KEXPECT_EQ(inet_diag_register(&tcp_again), -EEXIST);
  diag_proto_handler past = {.dump = nullptr, .dump_one = nullptr, .get_info = nullptr, .type = 256};
  KEXPECT_EQ(inet_diag_register(&past), -EINVAL);
  inet_diag_unregister(&past);  // ignored
  diag_proto_handler udp = {.dump = nullptr, .dump_one = nullptr, .get_info = nullptr, .type = IPPROTO_UDP};
  KEXPECT_EQ(inet_diag_register(&udp), 0);
  inet_diag_unregister(&udp);
  tcp_diag_exit();
  inet_diag_exit();
}

KTEST(inet_diag, program_lists_tcp_sockets) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KASSERT_EQ(tcp_diag_init(), 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("tcp_diag", "all");
  // The TIME_WAIT socks the program left die within a minute.
  ktest::run_program("tcp_stream", "sleep", "61");
  int inuse, orphans, tw, alloc;
  long mem;
  tcp_sockstat(&inuse, &orphans, &tw, &alloc, &mem);
  KEXPECT_EQ(tw, 0);
  tcp_diag_exit();
  inet_diag_exit();
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
