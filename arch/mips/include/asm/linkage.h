// Names that the target's assembly refers to. Kernel symbols live in
// namespace zelvo; the few that head.S and the other assembly files use are
// given plain assembler names in the target build. The hosted build keeps
// them mangled, so that no kernel symbol can meet a host library's.
#pragma once

#ifdef ZELVO_TARGET
#define ASM_NAME(name) __asm__(#name)
#else
#define ASM_NAME(name)
#endif
