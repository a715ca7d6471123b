// Bounds of the kernel image's sections.
//
// The target image gets them from its linker script. In the hosted build
// the kernel's code is the host program's native code, so the program's
// own text and data bounds stand for them, and there is no start-up text.
#pragma once

#include <zelvo/types.h>

extern "C" {
#ifdef ZELVO_TARGET
extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];
#else
extern char __executable_start[], etext[], edata[];
#endif
}

namespace zelvo {

#ifdef ZELVO_TARGET
inline uintptr_t kernel_text_start() { return reinterpret_cast<uintptr_t>(_stext); }
inline uintptr_t kernel_text_end() { return reinterpret_cast<uintptr_t>(_etext); }
inline uintptr_t init_text_start() { return reinterpret_cast<uintptr_t>(_sinittext); }
inline uintptr_t init_text_end() { return reinterpret_cast<uintptr_t>(_einittext); }
inline uintptr_t kernel_data_start() { return reinterpret_cast<uintptr_t>(_sdata); }
inline uintptr_t kernel_data_end() { return reinterpret_cast<uintptr_t>(_edata); }
#else
inline uintptr_t kernel_text_start() { return reinterpret_cast<uintptr_t>(__executable_start); }
inline uintptr_t kernel_text_end() { return reinterpret_cast<uintptr_t>(etext); }
inline uintptr_t init_text_start() { return ~static_cast<uintptr_t>(0); }
inline uintptr_t init_text_end() { return 0; }
inline uintptr_t kernel_data_start() { return reinterpret_cast<uintptr_t>(etext); }
inline uintptr_t kernel_data_end() { return reinterpret_cast<uintptr_t>(edata); }
#endif

// The image's bounds as kernel addresses, for the memory map and the
// resource tree: code, initialised data, the init sections, and the end of
// the zero-initialised data. In the hosted build the image arena stands for
// the image: it holds data only, and no init sections.
#ifdef ZELVO_TARGET
}  // namespace zelvo
extern "C" char _text[], _end[], __init_begin[], __init_end[];
namespace zelvo {
inline u32 image_text() { return static_cast<u32>(reinterpret_cast<uintptr_t>(_text)); }
inline u32 image_etext() { return static_cast<u32>(reinterpret_cast<uintptr_t>(_etext)); }
inline u32 image_edata() { return static_cast<u32>(reinterpret_cast<uintptr_t>(_edata)); }
inline u32 image_init_begin() { return static_cast<u32>(reinterpret_cast<uintptr_t>(__init_begin)); }
inline u32 image_init_end() { return static_cast<u32>(reinterpret_cast<uintptr_t>(__init_end)); }
inline u32 image_end() { return static_cast<u32>(reinterpret_cast<uintptr_t>(_end)); }
#else
u32 image_arena_end();
inline u32 image_text() { return 0x80001000u; }
inline u32 image_etext() { return image_text(); }
inline u32 image_edata() { return image_arena_end(); }
inline u32 image_init_begin() { return image_arena_end(); }
inline u32 image_init_end() { return image_arena_end(); }
inline u32 image_end() { return image_arena_end(); }
#endif

}  // namespace zelvo
