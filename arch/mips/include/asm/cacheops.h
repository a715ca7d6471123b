// Operation codes of the CACHE instruction.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 Index_Invalidate_I = 0x00;
inline constexpr u32 Index_Writeback_Inv_D = 0x01;
inline constexpr u32 Index_Load_Tag_SD = 0x07;
inline constexpr u32 Index_Store_Tag_I = 0x08;
inline constexpr u32 Index_Store_Tag_D = 0x09;
inline constexpr u32 Index_Store_Tag_SD = 0x0b;
inline constexpr u32 Create_Dirty_Excl_D = 0x0d;
inline constexpr u32 Create_Dirty_Excl_SD = 0x0f;
inline constexpr u32 Hit_Invalidate_I = 0x10;
inline constexpr u32 Hit_Invalidate_D = 0x11;
inline constexpr u32 Fill = 0x14;
inline constexpr u32 Hit_Writeback_Inv_D = 0x15;

}  // namespace zelvo
