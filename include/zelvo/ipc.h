// System V IPC system calls: message queues, semaphore sets, shared memory
// and the single multiplexing entry point sys_ipc. Results are 0, an id, a count or a
// negated error number.
#pragma once
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

s32 sys_ipc(u32 call, s32 first, s32 second, s32 third, u32 ptr, s32 fifth);

s32 sys_msgget(s32 key, s32 msgflg);
s32 sys_msgsnd(s32 msqid, u32 msgp, s32 msgsz, s32 msgflg);
s32 sys_msgrcv(s32 msqid, u32 msgp, s32 msgsz, s32 msgtyp, s32 msgflg);
s32 sys_msgctl(s32 msqid, s32 cmd, u32 buf);
s32 do_msgsnd(s32 msqid, s32 type, u32 text, s32 size, s32 msgflg);

s32 sys_semget(s32 key, s32 nsems, s32 semflg);
s32 sys_semtimedop(s32 semid, u32 sops, u32 nsops, u32 timeout);
s32 sys_semop(s32 semid, u32 sops, u32 nsops);
s32 sys_semctl(s32 semid, s32 semnum, s32 cmd, u32 arg);

s32 sys_shmget(s32 key, u32 size, s32 shmflg);
s32 sys_shmat(s32 shmid, u32 shmaddr, s32 shmflg);
s32 do_shmat(s32 shmid, u32 shmaddr, s32 shmflg, u32* raddr, u32 shmlba);
s32 sys_shmdt(u32 shmaddr);
s32 sys_shmctl(s32 shmid, s32 cmd, u32 buf);
// A task's exit: the segments it created become orphans (and go at once,
// unattached, while shm_rmid_forced is set).
void exit_shm(task_struct* task);

// Undo lists of semaphore adjustments: shared by clone with CLONE_SYSVSEM
// (0 or -ENOMEM), applied when the last sharer exits.
int copy_semundo(u32 clone_flags, task_struct* tsk);
void exit_sem(task_struct* tsk);

}  // namespace zelvo
