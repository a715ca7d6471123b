// NAND chips as the MTD layer sees them: the spare-area layout of the ECC
// bytes and of the bytes left free for users.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int MTD_MAX_ECCPOS_ENTRIES_LARGE = 640;
inline constexpr int MTD_MAX_OOBFREE_ENTRIES_LARGE = 32;

struct nand_oobfree {
  u32 offset;
  u32 length;
};

struct nand_ecclayout {
  u32 eccbytes;
  u32 eccpos[MTD_MAX_ECCPOS_ENTRIES_LARGE];
  u32 oobavail;
  nand_oobfree oobfree[MTD_MAX_OOBFREE_ENTRIES_LARGE];  // a zero length ends the list
};

}  // namespace zelvo
