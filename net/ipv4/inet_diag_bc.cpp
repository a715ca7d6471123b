// Filter programs of inet socket diagnostics: the check that a program
// from user space is well formed (every jump lands on an operation, every
// operand lies inside the program) and its run over one socket.
#include <zelvo/errno.h>
#include <zelvo/net/inet_diag.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>

#include "inet_diag_internal.h"

namespace zelvo {

namespace {

constexpr int OP_LEN = sizeof(diag_bc_op);
constexpr u16 AF_INET6_FAMILY = 10;

const diag_bc_op* op_at(const u8* bc) { return reinterpret_cast<const diag_bc_op*>(bc); }

// Whether walking from the start by yes-offsets reaches the operation that
// lies cc bytes before the end.
bool valid_cc(const u8* bc, int len, int cc) {
  while (len >= 0) {
    if (cc > len) return false;
    if (cc == len) return true;
    if (len < OP_LEN) return false;
    const diag_bc_op* op = op_at(bc);
    if (op->yes < OP_LEN || (op->yes & 3)) return false;
    len -= op->yes;
    bc += op->yes;
  }
  return false;
}

// The length an address condition needs, or 0 when it is malformed.
int hostcond_len(const u8* bc, int len) {
  int min_len = OP_LEN + static_cast<int>(sizeof(diag_hostcond));
  if (len < min_len) return 0;
  diag_hostcond cond;
  memcpy(&cond, bc + OP_LEN, sizeof cond);
  int addr_len;
  switch (cond.family) {
    case 0:
      addr_len = 0;
      break;
    case AF_INET:
      addr_len = 4;
      break;
    case AF_INET6_FAMILY:
      addr_len = 16;
      break;
    default:
      return 0;
  }
  min_len += addr_len;
  if (len < min_len || cond.prefix_len > 8 * addr_len) return 0;
  return min_len;
}

// The length an operation with its operands needs, or 0 for a bad one.
int op_len(const u8* bc, int len) {
  switch (op_at(bc)->code) {
    case BC_NOP:
    case BC_JMP:
    case BC_AUTO:
      return OP_LEN;
    case BC_SPORT_GE:
    case BC_SPORT_LE:
    case BC_DPORT_GE:
    case BC_DPORT_LE:
      // The port is the no-offset field of the following operation.
      return len < 2 * OP_LEN ? 0 : 2 * OP_LEN;
    case BC_SADDR_COND:
    case BC_DADDR_COND:
      return hostcond_len(bc, len);
    default:
      return 0;
  }
}

bool offset_ok(int off, int min_len, int len) { return off >= min_len && off <= len + OP_LEN && !(off & 3); }

// The first bits of two addresses agree: whole words, then the rest.
bool bitstring_match(const u32* a1, const u32* a2, int bits) {
  int words = bits >> 5;
  bits &= 0x1f;
  if (words && memcmp(a1, a2, static_cast<size_t>(words) * 4)) return false;
  if (!bits) return true;
  const u32 mask = cpu_to_be32(~0u << (32 - bits));
  return !((a1[words] ^ a2[words]) & mask);
}

bool addr_cond_matches(const u8* bc, const diag_entry& e, bool source) {
  diag_hostcond cond;
  memcpy(&cond, bc + OP_LEN, sizeof cond);
  u32 want[4] = {};
  memcpy(want, bc + OP_LEN + sizeof cond, cond.family == AF_INET ? 4 : cond.family ? 16 : 0);
  const u32* addr = source ? e.saddr : e.daddr;
  if (cond.port != -1 && cond.port != (source ? e.sport : e.dport)) return false;
  if (cond.family != 0 && cond.family != e.family) {
    // An IPv4 condition still matches an IPv4-mapped IPv6 address.
    if (e.family == AF_INET6_FAMILY && cond.family == AF_INET && addr[0] == 0 && addr[1] == 0 &&
        addr[2] == cpu_to_be32(0xFFFF))
      return bitstring_match(addr + 3, want, cond.prefix_len);
    return false;
  }
  return cond.prefix_len == 0 || bitstring_match(addr, want, cond.prefix_len);
}

u16 port_operand(const u8* bc) { return op_at(bc + OP_LEN)->no; }

}  // namespace

int inet_diag_bc_audit(const void* bytecode, int bytecode_len) {
  if (bytecode_len < 0) return -EINVAL;
  const u8* start = static_cast<const u8*>(bytecode);
  const u8* bc = start;
  int len = bytecode_len;
  while (len > 0) {
    if (len < OP_LEN) return -EINVAL;
    const diag_bc_op* op = op_at(bc);
    int min_len = op_len(bc, len);
    if (!min_len) return -EINVAL;
    if (op->code != BC_NOP) {
      if (!offset_ok(op->no, min_len, len)) return -EINVAL;
      if (op->no < len && !valid_cc(start, bytecode_len, len - op->no)) return -EINVAL;
    }
    if (!offset_ok(op->yes, min_len, len)) return -EINVAL;
    bc += op->yes;
    len -= op->yes;
  }
  return len == 0 ? 0 : -EINVAL;
}

bool inet_diag_bc_run(const void* bytecode, int len, const diag_entry& e) {
  const u8* bc = static_cast<const u8*>(bytecode);
  while (len > 0) {
    const diag_bc_op* op = op_at(bc);
    bool yes = true;
    switch (op->code) {
      case BC_NOP:
        break;
      case BC_JMP:
        yes = false;
        break;
      case BC_SPORT_GE:
        yes = e.sport >= port_operand(bc);
        break;
      case BC_SPORT_LE:
        yes = e.sport <= port_operand(bc);
        break;
      case BC_DPORT_GE:
        yes = e.dport >= port_operand(bc);
        break;
      case BC_DPORT_LE:
        yes = e.dport <= port_operand(bc);
        break;
      case BC_AUTO:
        yes = !(e.userlocks & SOCK_BINDPORT_LOCK);
        break;
      case BC_SADDR_COND:
      case BC_DADDR_COND:
        yes = addr_cond_matches(bc, e, op->code == BC_SADDR_COND);
        break;
      default:
        break;
    }
    int step = yes ? op->yes : op->no;
    bc += step;
    len -= step;
  }
  return len == 0;
}

}  // namespace zelvo
