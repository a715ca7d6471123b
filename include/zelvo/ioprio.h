// I/O priority values: a class in bits 13-15 and a level in bits 0-12.
#pragma once
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

inline constexpr int IOPRIO_CLASS_SHIFT = 13;
inline constexpr int IOPRIO_PRIO_MASK = (1 << IOPRIO_CLASS_SHIFT) - 1;

enum : int {
  IOPRIO_CLASS_NONE = 0,
  IOPRIO_CLASS_RT = 1,
  IOPRIO_CLASS_BE = 2,
  IOPRIO_CLASS_IDLE = 3,
};

// Levels of the real-time and best-effort classes: 0 (highest) to 7.
inline constexpr int IOPRIO_BE_NR = 8;

// Targets of ioprio_set and ioprio_get.
enum : int {
  IOPRIO_WHO_PROCESS = 1,
  IOPRIO_WHO_PGRP = 2,
  IOPRIO_WHO_USER = 3,
};

inline constexpr int IOPRIO_PRIO_CLASS(int value) { return (value >> IOPRIO_CLASS_SHIFT) & 0x7; }
inline constexpr int IOPRIO_PRIO_DATA(int value) { return value & IOPRIO_PRIO_MASK; }
inline constexpr int IOPRIO_PRIO_VALUE(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }

// What a task without an I/O context reports: class none, level 4.
inline constexpr int IOPRIO_NORM = 4;

u16 ioprio_best(u16 a, u16 b);
int set_task_ioprio(task_struct* task, int ioprio);
s32 sys_ioprio_set(s32 which, s32 who, s32 ioprio);
s32 sys_ioprio_get(s32 which, s32 who);

}  // namespace zelvo
