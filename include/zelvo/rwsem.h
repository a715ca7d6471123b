// Read-write semaphores: many readers or one writer; the others sleep in a
// FIFO queue. A plain activity count guarded by an inner spinlock.
//
// Waiters are served in arrival order, except that a writer may take a free
// semaphore ahead of the queue; a released writer grants the semaphore to
// the whole run of readers at the head of the queue at once, but only wakes
// a writer at the head, which then takes the semaphore itself.
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// A zero-filled semaphore is free and ready: its queue, whose null links
// mean empty, is set up on first use. So semaphores embedded in static or
// zero-filled records need no initialisation call, and stay valid when such
// a record is reset by assignment.
struct rw_semaphore {
  s32 activity;  // 0 free, n > 0 readers, -1 one writer
  spinlock wait_lock;
  list_head wait_list;
};

inline constexpr u32 RWSEM_WAITING_FOR_READ = 1;
inline constexpr u32 RWSEM_WAITING_FOR_WRITE = 2;

// A sleeping task's place in the queue, on its own stack.
struct rwsem_waiter {
  list_head list;
  task_struct* task;  // a reader's is cleared by the waker once granted
  u32 flags;
};

// The name and class key are for lock debugging, which this build lacks.
void __init_rwsem(rw_semaphore* sem, const char* name, void* key);
inline void init_rwsem(rw_semaphore* sem) { __init_rwsem(sem, nullptr, nullptr); }

void __down_read(rw_semaphore* sem);
int __down_read_trylock(rw_semaphore* sem);
void __down_write(rw_semaphore* sem);
void __down_write_nested(rw_semaphore* sem, int subclass);
int __down_write_trylock(rw_semaphore* sem);
void __up_read(rw_semaphore* sem);
void __up_write(rw_semaphore* sem);
void __downgrade_write(rw_semaphore* sem);
// 1 if held (or if its inner lock is busy), else 0.
int rwsem_is_locked(rw_semaphore* sem);

// The public operations: process context only for the sleeping ones.
void down_read(rw_semaphore* sem);
int down_read_trylock(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
int down_write_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
void downgrade_write(rw_semaphore* sem);

}  // namespace zelvo
