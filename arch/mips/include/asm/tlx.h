// The kernel's binding to the TLX boot firmware's call entry.
//
// The caller fills an I/O control block on its own stack and calls the
// firmware's entry with the firmware handle and the block's address; the
// firmware writes its status and results back into the block.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Command codes of the firmware's call entry.
enum tlx_command : u32 {
  TLX_CMD_GETFWINFO = 0,
  TLX_CMD_EXIT = 1,
  TLX_CMD_CPUCTL = 3,
  TLX_CMD_GETTICKS = 4,
  TLX_CMD_ENUMMEM = 5,
  TLX_CMD_FLUSHCACHE = 6,
  TLX_CMD_GETSTDHANDLE = 9,
  TLX_CMD_OPEN = 11,
  TLX_CMD_INPSTAT = 12,
  TLX_CMD_READBLK = 13,
  TLX_CMD_WRITEBLK = 14,
  TLX_CMD_IOCTL = 15,
  TLX_CMD_CLOSE = 16,
  TLX_CMD_GETDEVINFO = 17,
  TLX_CMD_ENUMENV = 21,
  TLX_CMD_GETENV = 22,
  TLX_CMD_SETENV = 23,
};

// The I/O control block: a 40-byte header and up to 80 bytes of parameters,
// every field a little-endian 64-bit word.
struct tlx_iocb {
  u64 command;
  u64 status;  // negative (as a 64-bit value) is an error
  u64 handle;
  u64 flags;
  u64 param_size;
  u64 params[10];
};
static_assert(sizeof(tlx_iocb) == 120);
static_assert(__builtin_offsetof(tlx_iocb, params) == 40);

// Parameter-area sizes of the command layouts.
inline constexpr u32 TLX_PARAMS_SINGLE = 8;
inline constexpr u32 TLX_PARAMS_MEMORY = 32;
inline constexpr u32 TLX_PARAMS_BUFFER = 40;
inline constexpr u32 TLX_PARAMS_ENVIRONMENT = 40;
inline constexpr u32 TLX_PARAMS_CPUCTL = 48;
inline constexpr u32 TLX_PARAMS_FWINFO = 80;

// Selector of the firmware console for tlx_getstdhandle.
inline constexpr s32 TLX_STDHANDLE_CONSOLE = 0;

int tlx_init(u64 handle, u32 entry);
s32 tlx_iocb_dispatch(tlx_iocb* block);

s32 tlx_getfwinfo(u64 info[7]);
s32 tlx_exit(s32 mode, s32 status);
s32 tlx_cpu_start(s32 cpu, u32 start, u32 a, u32 b, u32 c);
s32 tlx_cpu_stop(s32 cpu);
u64 tlx_getticks();
s32 tlx_enummem(s32 index, s32 flags, u64* start, u64* length, u64* type);
s32 tlx_flushcache(s32 flags);
s32 tlx_getstdhandle(s32 which);
s32 tlx_open(const char* name);
s32 tlx_inpstat(s32 handle);
s32 tlx_readblk(s32 handle, u64 offset, void* buffer, s32 length);
s32 tlx_writeblk(s32 handle, u64 offset, const void* buffer, s32 length);
s32 tlx_ioctl(s32 handle, u32 command, void* buffer, s32 length, s32* returned, u64 offset);
s32 tlx_close(s32 handle);
s32 tlx_getdevinfo(const char* name);
s32 tlx_getenv(const char* name, char* value, s32 size);
s32 tlx_setenv(const char* name, const char* value);
s32 tlx_enumenv(s32 index, char* name, s32 name_size, char* value, s32 value_size);
s32 tlx_read(s32 handle, void* buffer, s32 length);
s32 tlx_write(s32 handle, const void* buffer, s32 length);

}  // namespace zelvo
