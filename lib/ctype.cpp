// The character-class table: ASCII, and ISO 8859-1 above 0x7F.
#include <zelvo/ctype.h>

namespace zelvo {

namespace {

constexpr u8 C = ctype_cntrl;
constexpr u8 S = ctype_space;
constexpr u8 P = ctype_punct;
constexpr u8 D = ctype_digit;
constexpr u8 U = ctype_upper;
constexpr u8 L = ctype_lower;
constexpr u8 X = ctype_xdigit;
constexpr u8 SP = ctype_hard_space;

}  // namespace

const u8 _ctype[256] = {
    C, C, C, C, C, C, C, C,                                  // 0x00-0x07
    C, C | S, C | S, C | S, C | S, C | S, C, C,              // 0x08-0x0f
    C, C, C, C, C, C, C, C,                                  // 0x10-0x17
    C, C, C, C, C, C, C, C,                                  // 0x18-0x1f
    S | SP, P, P, P, P, P, P, P,                             // 0x20-0x27
    P, P, P, P, P, P, P, P,                                  // 0x28-0x2f
    D, D, D, D, D, D, D, D,                                  // 0x30-0x37
    D, D, P, P, P, P, P, P,                                  // 0x38-0x3f
    P, U | X, U | X, U | X, U | X, U | X, U | X, U,          // 0x40-0x47
    U, U, U, U, U, U, U, U,                                  // 0x48-0x4f
    U, U, U, U, U, U, U, U,                                  // 0x50-0x57
    U, U, U, P, P, P, P, P,                                  // 0x58-0x5f
    P, L | X, L | X, L | X, L | X, L | X, L | X, L,          // 0x60-0x67
    L, L, L, L, L, L, L, L,                                  // 0x68-0x6f
    L, L, L, L, L, L, L, L,                                  // 0x70-0x77
    L, L, L, P, P, P, P, C,                                  // 0x78-0x7f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x80-0x8f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x90-0x9f
    S | SP, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,     // 0xa0-0xaf
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,          // 0xb0-0xbf
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,          // 0xc0-0xcf
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,          // 0xd0-0xdf
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,          // 0xe0-0xef
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,          // 0xf0-0xff
};

}  // namespace zelvo
