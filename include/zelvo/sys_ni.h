// System-call numbers that this system does not implement.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Returns -ENOSYS whatever its arguments.
s32 sys_ni_syscall();

// The o32 numbers inside the call table that lead to sys_ni_syscall.
inline constexpr u16 ni_syscall_numbers[] = {
    4017, 4018, 4028, 4031, 4032, 4035, 4044, 4048, 4051, 4053, 4056, 4058, 4082, 4084, 4098, 4101, 4110, 4112,
    4113, 4123, 4127, 4130, 4131, 4137, 4150, 4187, 4189, 4208, 4209, 4221, 4247, 4268, 4269, 4270, 4271, 4272,
    4273, 4274, 4275, 4276, 4277, 4279, 4287, 4308, 4311, 4318, 4333, 4336, 4337, 4339, 4340, 4345, 4346, 4347,
};
static_assert(sizeof(ni_syscall_numbers) / sizeof(ni_syscall_numbers[0]) == 54);

}  // namespace zelvo
