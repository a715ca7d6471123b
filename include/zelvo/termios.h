// Terminal settings as user programs and drivers see them: the kernel
// termios record, its flag bits and control-character slots, the old user
// formats, and the terminal ioctl numbers, all in this system's encoding.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int NCCS = 23;

// The settings of one line (48 bytes, the termios2 user layout as it is).
struct ktermios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};
static_assert(sizeof(ktermios) == 48);
static_assert(__builtin_offsetof(ktermios, c_line) == 16);
static_assert(__builtin_offsetof(ktermios, c_ispeed) == 40);

// The termios user layout: the first 40 bytes (no speeds).
inline constexpr u32 TERMIOS_USER_SIZE = 40;

// The termio user layout: the low halves of the flag words, the line and
// eight of the control characters.
struct termio {
  u16 c_iflag;
  u16 c_oflag;
  u16 c_cflag;
  u16 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
};
static_assert(sizeof(termio) == 32);
inline constexpr int NCC = 8;

struct sgttyb {
  u8 sg_ispeed;
  u8 sg_ospeed;
  u8 sg_erase;
  u8 sg_kill;
  s32 sg_flags;
};
static_assert(sizeof(sgttyb) == 8);

struct ltchars {
  u8 t_suspc;
  u8 t_dsuspc;
  u8 t_rprntc;
  u8 t_flushc;
  u8 t_werasc;
  u8 t_lnextc;
};
static_assert(sizeof(ltchars) == 6);

struct winsize {
  u16 ws_row;
  u16 ws_col;
  u16 ws_xpixel;
  u16 ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

// Control-character slots.
enum : int {
  VINTR = 0,
  VQUIT = 1,
  VERASE = 2,
  VKILL = 3,
  VMIN = 4,
  VTIME = 5,
  VEOL2 = 6,
  VSWTC = 7,
  VSTART = 8,
  VSTOP = 9,
  VSUSP = 10,
  VREPRINT = 12,
  VDISCARD = 13,
  VWERASE = 14,
  VLNEXT = 15,
  VEOF = 16,
  VEOL = 17,
};

// Input flags.
inline constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
                     INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
                     IXOFF = 0x1000, IUTF8 = 0x4000;
// Output flags.
inline constexpr u32 OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
                     TABDLY = 0x1800, XTABS = 0x1800;
// Control flags.
inline constexpr u32 CBAUD = 0x100F, CBAUDEX = 0x1000, BOTHER = 0x1000, B0 = 0, B1200 = 9, B9600 = 13,
                     B38400 = 15, CSIZE = 0x30, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100,
                     HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = 0x100F0000;
inline constexpr u32 IBSHIFT = 16;
// Local flags.
inline constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
                     NOFLSH = 0x80, IEXTEN = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800,
                     TOSTOP = 0x8000, EXTPROC = 0x10000;

inline u8 termios_cc(const ktermios& t, int slot) { return t.c_cc[slot]; }

// ---- ioctl numbers ----------------------------------------------------------------

enum : u32 {
  TCGETA = 0x5401,
  TCSETA = 0x5402,
  TCSETAW = 0x5403,
  TCSETAF = 0x5404,
  TCSBRK = 0x5405,
  TCXONC = 0x5406,
  TCFLSH = 0x5407,
  TCGETS = 0x540D,
  TCSETS = 0x540E,
  TCSETSW = 0x540F,
  TCSETSF = 0x5410,
  TIOCSBRK = 0x5427,
  TIOCCBRK = 0x5428,
  TCGETS2 = 0x4030542A,
  TCSETS2 = 0x8030542B,
  TCSETSW2 = 0x8030542C,
  TCSETSF2 = 0x8030542D,
  TIOCGDEV = 0x40045432,
  TIOCVHANGUP = 0x5437,
  TIOCGEXCL = 0x40045440,
  TIOCNOTTY = 0x5471,
  TIOCSTI = 0x5472,
  TIOCSCTTY = 0x5480,
  TIOCGSOFTCAR = 0x5481,
  TIOCSSOFTCAR = 0x5482,
  TCSBRKP = 0x5486,
  TIOCGLCKTRMIOS = 0x548B,
  TIOCSLCKTRMIOS = 0x548C,
  TIOCGICOUNT = 0x5492,
  FIONBIO = 0x667e,
  TIOCINQ = 0x467F,
  TIOCGETD = 0x7400,
  TIOCSETD = 0x7401,
  TIOCGETP = 0x7408,
  TIOCSETP = 0x7409,
  TIOCSETN = 0x740A,
  TIOCEXCL = 0x740d,
  TIOCNXCL = 0x740e,
  TIOCGSID = 0x7416,
  TIOCMSET = 0x741a,
  TIOCMBIS = 0x741b,
  TIOCMBIC = 0x741c,
  TIOCMGET = 0x741d,
  TIOCOUTQ = 0x7472,
  TIOCGLTC = 0x7474,
  TIOCSLTC = 0x7475,
  TIOCSPGRP = 0x80047476,
  TIOCGPGRP = 0x40047477,
  TIOCCONS = 0x80047478,
  TIOCSWINSZ = 0x80087467,
  TIOCGWINSZ = 0x40087468,
};

// TCXONC arguments and TCFLSH selectors.
inline constexpr u32 TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
inline constexpr u32 TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// Modem bits that TIOCMSET, TIOCMBIS and TIOCMBIC may change.
inline constexpr u32 TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
                     TIOCM_LOOP = 0x8000;

// Packet-mode status bits.
inline constexpr u8 TIOCPKT_DATA = 0, TIOCPKT_FLUSHREAD = 1, TIOCPKT_STOP = 4, TIOCPKT_START = 8,
                    TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;

}  // namespace zelvo
