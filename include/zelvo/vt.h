// The virtual-terminal and keyboard/display requests of the console ttys
// and their user records.
#pragma once

#include <zelvo/console_struct.h>
#include <zelvo/types.h>

namespace zelvo {

// Virtual-terminal requests.
inline constexpr u32 VT_OPENQRY = 0x5600, VT_GETMODE = 0x5601, VT_SETMODE = 0x5602, VT_GETSTATE = 0x5603,
                     VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607, VT_DISALLOCATE = 0x5608,
                     VT_RESIZE = 0x5609, VT_RESIZEX = 0x560A, VT_LOCKSWITCH = 0x560B, VT_UNLOCKSWITCH = 0x560C,
                     VT_GETHIFONTMASK = 0x560D, VT_WAITEVENT = 0x560E, VT_SETACTIVATE = 0x560F;
inline constexpr u8 VT_AUTO = 0, VT_PROCESS = 1;
inline constexpr u32 VT_ACKACQ = 2;
inline constexpr u32 VT_MAX_EVENT = 0x0f;

// Keyboard and display requests.
inline constexpr u32 KIOCSOUND = 0x4B2F, KDMKTONE = 0x4B30, KDGETLED = 0x4B31, KDSETLED = 0x4B32,
                     KDGKBTYPE = 0x4B33, KDADDIO = 0x4B34, KDDELIO = 0x4B35, KDENABIO = 0x4B36,
                     KDDISABIO = 0x4B37, KDSETMODE = 0x4B3A, KDGETMODE = 0x4B3B, KDMAPDISP = 0x4B3C,
                     KDUNMAPDISP = 0x4B3D, GIO_SCRNMAP = 0x4B40, PIO_SCRNMAP = 0x4B41, KDGKBMODE = 0x4B44,
                     KDSKBMODE = 0x4B45, KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48,
                     KDSKBSENT = 0x4B49, KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGETKEYCODE = 0x4B4C,
                     KDSETKEYCODE = 0x4B4D, KDSIGACCEPT = 0x4B4E, KDKBDREP = 0x4B52, GIO_FONT = 0x4B60,
                     PIO_FONT = 0x4B61, KDGKBMETA = 0x4B62, KDSKBMETA = 0x4B63, KDGKBLED = 0x4B64,
                     KDSKBLED = 0x4B65, GIO_UNIMAP = 0x4B66, PIO_UNIMAP = 0x4B67, PIO_UNIMAPCLR = 0x4B68,
                     GIO_UNISCRNMAP = 0x4B69, PIO_UNISCRNMAP = 0x4B6A, GIO_FONTX = 0x4B6B, PIO_FONTX = 0x4B6C,
                     PIO_FONTRESET = 0x4B6D, GIO_CMAP = 0x4B70, PIO_CMAP = 0x4B71, KDFONTOP = 0x4B72,
                     KDGKBDIACRUC = 0x4BFA, KDSKBDIACRUC = 0x4BFB;
inline constexpr u8 KB_101 = 2;

// The console-control request and its subcodes.
inline constexpr u32 TIOCZELVO = 0x5483;
inline constexpr u8 TIOCL_SETSEL = 2, TIOCL_PASTESEL = 3, TIOCL_UNBLANKSCREEN = 4, TIOCL_SELLOADLUT = 5,
                    TIOCL_GETSHIFTSTATE = 6, TIOCL_GETMOUSEREPORTING = 7, TIOCL_SETVESABLANK = 10,
                    TIOCL_SETKMSGREDIRECT = 11, TIOCL_GETFGCONSOLE = 12, TIOCL_SCROLLCONSOLE = 13,
                    TIOCL_BLANKSCREEN = 14, TIOCL_BLANKEDSCREEN = 15, TIOCL_GETKMSGREDIRECT = 17;

struct vt_stat {
  u16 v_active;
  u16 v_signal;
  u16 v_state;
};

struct vt_sizes {
  u16 v_rows;
  u16 v_cols;
  u16 v_scrollsize;
};

struct vt_consize {
  u16 v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};

struct vt_event {
  u32 event;
  u32 oldev;
  u32 newev;
  u32 pad[4];
};
static_assert(sizeof(vt_event) == 28);

struct vt_setactivate {
  u32 console;
  vt_mode mode;
};

// The extended font record (the data pointer is a user address).
struct consolefontdesc {
  u16 charcount;
  u16 charheight;
  u32 chardata;
};

struct unimapdesc {
  u16 entry_ct;
  u16 pad;
  u32 entries;  // user address of the pairs
};

struct unimapinit {
  u16 advised_hashsize, advised_hashstep, advised_hashlevel;
};

}  // namespace zelvo
