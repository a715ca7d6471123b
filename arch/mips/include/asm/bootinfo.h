// What the boot firmware handed over at entry.
#pragma once

#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

// "TLX1", the T as the most significant byte: the firmware has identified
// itself and its environment may be read.
inline constexpr u32 TLX_SEAL = 0x544C5831;

// a0, a2 and a3 at entry: firmware handle, call entry point, hand-off seal.
// Saved before the BSS is cleared, so they live in initialised data.
extern u32 tlx_handle ASM_NAME(tlx_handle);
extern u32 tlx_entry ASM_NAME(tlx_entry);
extern u32 tlx_seal ASM_NAME(tlx_seal);

// Copies of a0..a3 at entry.
extern u32 fw_arg0 ASM_NAME(fw_arg0);
extern u32 fw_arg1 ASM_NAME(fw_arg1);
extern u32 fw_arg2 ASM_NAME(fw_arg2);
extern u32 fw_arg3 ASM_NAME(fw_arg3);

// Board hook run at the very start of entry; nothing to do on this chip.
void vodedav_enable_xks01() ASM_NAME(vodedav_enable_xks01);

}  // namespace zelvo

namespace zelvo {

// ---- The physical memory map -------------------------------------------------

enum boot_mem_type : u32 {
  BOOT_MEM_RAM = 1,
  BOOT_MEM_ROM_DATA = 2,
  BOOT_MEM_RESERVED = 3,
  BOOT_MEM_INIT_RAM = 4,  // usable once the init sections are freed
};

inline constexpr int BOOT_MEM_MAP_MAX = 32;

struct boot_mem_map_entry {
  u32 addr;
  u32 size;
  u32 type;
};

struct boot_mem_map_t {
  s32 nr_map;
  boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern boot_mem_map_t boot_mem_map;
// Set by the first "mem" option, which discards the map found so far.
extern int usermem;

void add_memory_region(u32 start, u32 size, u32 type);
void print_memory_map();
void arch_mem_addpart(u32 start, u32 end, u32 type);
int early_parse_mem(char* p);

}  // namespace zelvo
