// The version magic of this kernel: a module built for it carries the same
// text in its "vermagic" tag, or the loader refuses it.
#pragma once

#define VERMAGIC_STRING "3.9.6 SMP mod_unload MIPS32_R1 32BIT "
