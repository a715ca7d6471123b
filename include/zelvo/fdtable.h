// Descriptor tables: the map from a task's file descriptors to its open
// files, with lock-free lookup, growth, the close-on-exec set, duplication
// and the copy made at fork.
#pragma once

#include <asm/atomic.h>
#include <zelvo/fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

inline constexpr u32 NR_OPEN_DEFAULT = 32;  // slots of the table embedded in files_struct
inline constexpr u32 O_CLOEXEC_FLAG = 0x80000;

struct fdtable {
  u32 max_fds;          // number of slots, a multiple of 32
  file** fd;            // slot n: the file of descriptor n, or null
  u32* close_on_exec;   // bit n: descriptor n is closed by exec
  u32* open_fds;        // bit n: descriptor n is allocated
  rcu_head rcu;
  fdtable* next;
};

struct files_struct {
  atomic_t count;
  fdtable* fdt;  // the table in use; replaced (RCU-published) when it grows
  fdtable fdtab;
  spinlock file_lock;
  u32 next_fd;  // no descriptor below it is free
  u32 close_on_exec_init;
  u32 open_fds_init;
  file* fd_array[NR_OPEN_DEFAULT];
};

extern files_struct init_files;
extern u32 sysctl_nr_open;
extern u32 sysctl_nr_open_min;
extern u32 sysctl_nr_open_max;

inline fdtable* files_fdtable(files_struct* files) { return rcu_dereference(files->fdt); }

// Lookup for the current task.
file* fget(u32 fd);
file* fget_raw(u32 fd);
file* fget_light(u32 fd, int* fput_needed);
file* fget_raw_light(u32 fd, int* fput_needed);
inline void fput_light(file* f, int fput_needed);
bool get_close_on_exec(u32 fd);
void set_close_on_exec(u32 fd, int flag);

// Allocation and installation.
int __alloc_fd(files_struct* files, u32 start, u32 end, u32 flags);
int get_unused_fd_flags(u32 flags);
inline int get_unused_fd() { return get_unused_fd_flags(0); }
void put_unused_fd(u32 fd);
void __fd_install(files_struct* files, u32 fd, file* f);
void fd_install(u32 fd, file* f);
int __close_fd(files_struct* files, u32 fd);
int replace_fd(u32 fd, file* f, u32 flags);
int iterate_fd(files_struct* files, u32 first, int (*cb)(const void* arg, file* f, u32 fd), const void* arg);
int f_dupfd(u32 lowest, file* f, u32 flags);

// Whole tables.
files_struct* dup_fd(files_struct* oldf, int* errorp);
files_struct* get_files_struct(task_struct* task);
void put_files_struct(files_struct* files);
void reset_files_struct(files_struct* files);
void exit_files(task_struct* tsk);
void do_close_on_exec(files_struct* files);
// Gives the current task a private copy of a shared descriptor table and
// returns the old one in *displaced (null when it was not shared); 0 or
// -ENOMEM.
int unshare_files(files_struct** displaced);
void files_defer_init();
void files_cache_init();

// The calls.
s32 sys_dup(u32 fildes);
s32 sys_dup2(u32 oldfd, u32 newfd);
s32 sys_dup3(u32 oldfd, u32 newfd, u32 flags);

}  // namespace zelvo

#include <zelvo/file.h>

namespace zelvo {
inline void fput_light(file* f, int fput_needed) {
  if (fput_needed) fput(f);
}
}  // namespace zelvo
