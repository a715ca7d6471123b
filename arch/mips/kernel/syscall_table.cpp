// The o32 system-call table: 349 entries for the numbers 4000 to 4348, each
// a thunk that calls the handler with its arguments from the frame, and the
// stack-argument word of the handler's argument count.
//
// Rows marked PENDING name handlers whose subsystems are not built yet:
// they answer ENOSYS through sys_ni_syscall, with the real argument count
// (so stack arguments are still fetched, and can still fail with EFAULT).
// Filling one in is turning PENDING into CALL (or REGS for a handler that
// takes the frame) once the handler exists.
#include <asm/cacheflush.h>
#include <asm/signal.h>
#include <asm/syscall.h>
#include <zelvo/aio.h>
#include <zelvo/binfmts.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/eventfd.h>
#include <zelvo/eventpoll.h>
#include <zelvo/splice.h>
#include <zelvo/statfs.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/fiemap.h>
#include <zelvo/filelock.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/futex.h>
#include <zelvo/mm.h>
#include <zelvo/fremap.h>
#include <zelvo/module.h>
#include <zelvo/mount_calls.h>
#include <zelvo/nsproxy.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/personality.h>
#include <zelvo/pipe.h>
#include <zelvo/poll.h>
#include <zelvo/posix-timers.h>
#include <zelvo/ptrace.h>
#include <zelvo/read_write.h>
#include <zelvo/readdir.h>
#include <zelvo/reboot.h>
#include <zelvo/sched_calls.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signalfd.h>
#include <zelvo/socket_calls.h>
#include <zelvo/stat.h>
#include <zelvo/sys_identity.h>
#include <zelvo/ioprio.h>
#include <zelvo/ipc.h>
#include <zelvo/key.h>
#include <zelvo/sys_info.h>
#include <zelvo/time_calls.h>
#include <zelvo/timerfd.h>
#include <zelvo/timex.h>
#include <zelvo/sys_ni.h>
#include <zelvo/sysctl.h>
#include <zelvo/swapfile.h>
#include <zelvo/syslog.h>
#include <zelvo/utimes.h>
#include <zelvo/utsname.h>
#include <zelvo/wait_child.h>
#include <zelvo/xattr.h>

namespace zelvo {

namespace {

template <size_t... I> struct index_list {};
template <size_t N, size_t... I> struct make_index_list : make_index_list<N - 1, N - 1, I...> {};
template <size_t... I> struct make_index_list<0, I...> {
  using type = index_list<I...>;
};

template <typename R, typename... A, size_t... I> s32 call_with_args(R (*f)(A...), const pt_regs* regs, index_list<I...>) {
  return static_cast<s32>(f(static_cast<A>(syscall_arg(regs, static_cast<int>(I)))...));
}

template <typename R, typename... A> constexpr size_t arity(R (*)(A...)) { return sizeof...(A); }

// The thunk of a handler with 32-bit parameters.
template <auto F> s32 thunk(pt_regs* regs) { return call_with_args(F, regs, typename make_index_list<arity(F)>::type{}); }

constexpr s32 stack_word(s32 args) { return args * 4 - 20; }

s32 ni_thunk(pt_regs*) { return sys_ni_syscall(); }

}  // namespace

#define CALL(handler, args) sys_call_entry{thunk<handler>, stack_word(args)}
#define REGS(handler, args) sys_call_entry{handler, stack_word(args)}
#define NI(args) sys_call_entry{ni_thunk, stack_word(args)}
#define PENDING(handler, args) NI(args)
#define FRAME(handler) sys_call_entry{handler, stack_word(0), true}

const sys_call_entry sys_call_table[NR_O32_SYSCALLS] = {
    /* 4000 */ REGS(sys_syscall, 8),
    /* 4001 */ CALL(sys_exit, 1),
    /* 4002 */ CALL(__sys_fork, 0),
    /* 4003 */ CALL(sys_read, 3),
    /* 4004 */ CALL(sys_write, 3),
    /* 4005 */ CALL(sys_open, 3),
    /* 4006 */ CALL(sys_close, 1),
    /* 4007 */ CALL(sys_waitpid, 3),
    /* 4008 */ CALL(sys_creat, 2),
    /* 4009 */ CALL(sys_link, 2),
    /* 4010 */ CALL(sys_unlink, 1),
    /* 4011 */ FRAME(sys_execve),
    /* 4012 */ CALL(sys_chdir, 1),
    /* 4013 */ CALL(sys_time, 1),
    /* 4014 */ CALL(sys_mknod, 3),
    /* 4015 */ CALL(sys_chmod, 2),
    /* 4016 */ CALL(sys_lchown, 3),
    /* 4017 */ NI(0),
    /* 4018 */ NI(0),
    /* 4019 */ CALL(sys_lseek, 3),
    /* 4020 */ CALL(sys_getpid, 0),
    /* 4021 */ CALL(sys_mount, 5),
    /* 4022 */ CALL(sys_oldumount, 1),
    /* 4023 */ CALL(sys_setuid, 1),
    /* 4024 */ CALL(sys_getuid, 0),
    /* 4025 */ CALL(sys_stime, 1),
    /* 4026 */ CALL(sys_ptrace, 4),
    /* 4027 */ CALL(sys_alarm, 1),
    /* 4028 */ NI(0),
    /* 4029 */ CALL(sys_pause, 0),
    /* 4030 */ CALL(sys_utime, 2),
    /* 4031 */ NI(0),
    /* 4032 */ NI(0),
    /* 4033 */ CALL(sys_access, 2),
    /* 4034 */ CALL(sys_nice, 1),
    /* 4035 */ NI(0),
    /* 4036 */ CALL(sys_sync, 0),
    /* 4037 */ CALL(sys_kill, 2),
    /* 4038 */ CALL(sys_rename, 2),
    /* 4039 */ CALL(sys_mkdir, 2),
    /* 4040 */ CALL(sys_rmdir, 1),
    /* 4041 */ CALL(sys_dup, 1),
    /* 4042 */ REGS(sysm_pipe, 0),
    /* 4043 */ CALL(sys_times, 1),
    /* 4044 */ NI(0),
    /* 4045 */ CALL(sys_brk, 1),
    /* 4046 */ CALL(sys_setgid, 1),
    /* 4047 */ CALL(sys_getgid, 0),
    /* 4048 */ NI(0),
    /* 4049 */ CALL(sys_geteuid, 0),
    /* 4050 */ CALL(sys_getegid, 0),
    /* 4051 */ NI(1),
    /* 4052 */ CALL(sys_umount, 2),
    /* 4053 */ NI(0),
    /* 4054 */ CALL(sys_ioctl, 3),
    /* 4055 */ CALL(sys_fcntl, 3),
    /* 4056 */ NI(2),
    /* 4057 */ CALL(sys_setpgid, 2),
    /* 4058 */ NI(0),
    /* 4059 */ CALL(sys_olduname, 1),
    /* 4060 */ CALL(sys_umask, 1),
    /* 4061 */ CALL(sys_chroot, 1),
    /* 4062 */ CALL(sys_ustat, 2),
    /* 4063 */ CALL(sys_dup2, 2),
    /* 4064 */ CALL(sys_getppid, 0),
    /* 4065 */ CALL(sys_getpgrp, 0),
    /* 4066 */ CALL(sys_setsid, 0),
    /* 4067 */ CALL(sys_sigaction, 3),
    /* 4068 */ CALL(sys_sgetmask, 0),
    /* 4069 */ CALL(sys_ssetmask, 1),
    /* 4070 */ CALL(sys_setreuid, 2),
    /* 4071 */ CALL(sys_setregid, 2),
    /* 4072 */ CALL(sys_sigsuspend, 0),
    /* 4073 */ CALL(sys_sigpending, 1),
    /* 4074 */ CALL(sys_sethostname, 2),
    /* 4075 */ CALL(sys_setrlimit, 2),
    /* 4076 */ CALL(sys_getrlimit, 2),
    /* 4077 */ CALL(sys_getrusage, 2),
    /* 4078 */ CALL(sys_gettimeofday, 2),
    /* 4079 */ CALL(sys_settimeofday, 2),
    /* 4080 */ CALL(sys_getgroups, 2),
    /* 4081 */ CALL(sys_setgroups, 2),
    /* 4082 */ NI(0),
    /* 4083 */ CALL(sys_symlink, 2),
    /* 4084 */ NI(0),
    /* 4085 */ CALL(sys_readlink, 3),
    /* 4086 */ CALL(sys_uselib, 1),
    /* 4087 */ CALL(sys_swapon, 2),
    /* 4088 */ CALL(sys_reboot, 3),
    /* 4089 */ CALL(sys_old_readdir, 3),
    /* 4090 */ CALL(sys_mips_mmap, 6),
    /* 4091 */ CALL(sys_munmap, 2),
    /* 4092 */ CALL(sys_truncate, 2),
    /* 4093 */ CALL(sys_ftruncate, 2),
    /* 4094 */ CALL(sys_fchmod, 2),
    /* 4095 */ CALL(sys_fchown, 3),
    /* 4096 */ CALL(sys_getpriority, 2),
    /* 4097 */ CALL(sys_setpriority, 3),
    /* 4098 */ NI(0),
    /* 4099 */ CALL(sys_statfs, 2),
    /* 4100 */ CALL(sys_fstatfs, 2),
    /* 4101 */ NI(0),
    /* 4102 */ CALL(sys_socketcall, 2),
    /* 4103 */ CALL(sys_syslog, 3),
    /* 4104 */ CALL(sys_setitimer, 3),
    /* 4105 */ CALL(sys_getitimer, 2),
    /* 4106 */ CALL(sys_newstat, 2),
    /* 4107 */ CALL(sys_newlstat, 2),
    /* 4108 */ CALL(sys_newfstat, 2),
    /* 4109 */ CALL(sys_uname, 1),
    /* 4110 */ NI(0),
    /* 4111 */ CALL(sys_vhangup, 0),
    /* 4112 */ NI(0),
    /* 4113 */ NI(0),
    /* 4114 */ CALL(sys_wait4, 4),
    /* 4115 */ CALL(sys_swapoff, 1),
    /* 4116 */ CALL(sys_sysinfo, 1),
    /* 4117 */ CALL(sys_ipc, 6),
    /* 4118 */ CALL(sys_fsync, 1),
    /* 4119 */ FRAME(sys_sigreturn),
    /* 4120 */ CALL(__sys_clone, 6),
    /* 4121 */ CALL(sys_setdomainname, 2),
    /* 4122 */ CALL(sys_newuname, 1),
    /* 4123 */ NI(0),
    /* 4124 */ CALL(sys_adjtimex, 1),
    /* 4125 */ CALL(sys_mprotect, 3),
    /* 4126 */ CALL(sys_sigprocmask, 3),
    /* 4127 */ NI(0),
    /* 4128 */ CALL(sys_init_module, 5),
    /* 4129 */ CALL(sys_delete_module, 1),
    /* 4130 */ NI(0),
    /* 4131 */ NI(4),
    /* 4132 */ CALL(sys_getpgid, 1),
    /* 4133 */ CALL(sys_fchdir, 1),
    /* 4134 */ PENDING(sys_bdflush, 2),
    /* 4135 */ CALL(sys_sysfs, 3),
    /* 4136 */ CALL(sys_personality, 1),
    /* 4137 */ NI(0),
    /* 4138 */ CALL(sys_setfsuid, 1),
    /* 4139 */ CALL(sys_setfsgid, 1),
    /* 4140 */ CALL(sys_llseek, 5),
    /* 4141 */ CALL(sys_getdents, 3),
    /* 4142 */ CALL(sys_select, 5),
    /* 4143 */ CALL(sys_flock, 2),
    /* 4144 */ CALL(sys_msync, 3),
    /* 4145 */ CALL(sys_readv, 3),
    /* 4146 */ CALL(sys_writev, 3),
    /* 4147 */ CALL(sys_cacheflush, 3),
    /* 4148 */ CALL(sys_cachectl, 3),
    /* 4149 */ CALL(sys_sysmips, 4),
    /* 4150 */ NI(0),
    /* 4151 */ CALL(sys_getsid, 1),
    /* 4152 */ CALL(sys_fdatasync, 1),
    /* 4153 */ CALL(sys_sysctl, 1),
    /* 4154 */ CALL(sys_mlock, 2),
    /* 4155 */ CALL(sys_munlock, 2),
    /* 4156 */ CALL(sys_mlockall, 1),
    /* 4157 */ CALL(sys_munlockall, 0),
    /* 4158 */ CALL(sys_sched_setparam, 2),
    /* 4159 */ CALL(sys_sched_getparam, 2),
    /* 4160 */ CALL(sys_sched_setscheduler, 3),
    /* 4161 */ CALL(sys_sched_getscheduler, 1),
    /* 4162 */ CALL(sys_sched_yield, 0),
    /* 4163 */ CALL(sys_sched_get_priority_max, 1),
    /* 4164 */ CALL(sys_sched_get_priority_min, 1),
    /* 4165 */ CALL(sys_sched_rr_get_interval, 2),
    /* 4166 */ CALL(sys_nanosleep, 2),
    /* 4167 */ CALL(sys_mremap, 5),
    /* 4168 */ CALL(sys_accept, 3),
    /* 4169 */ CALL(sys_bind, 3),
    /* 4170 */ CALL(sys_connect, 3),
    /* 4171 */ CALL(sys_getpeername, 3),
    /* 4172 */ CALL(sys_getsockname, 3),
    /* 4173 */ CALL(sys_getsockopt, 5),
    /* 4174 */ CALL(sys_listen, 2),
    /* 4175 */ CALL(sys_recv, 4),
    /* 4176 */ CALL(sys_recvfrom, 6),
    /* 4177 */ CALL(sys_recvmsg, 3),
    /* 4178 */ CALL(sys_send, 4),
    /* 4179 */ CALL(sys_sendmsg, 3),
    /* 4180 */ CALL(sys_sendto, 6),
    /* 4181 */ CALL(sys_setsockopt, 5),
    /* 4182 */ CALL(sys_shutdown, 2),
    /* 4183 */ CALL(sys_socket, 3),
    /* 4184 */ CALL(sys_socketpair, 4),
    /* 4185 */ CALL(sys_setresuid, 3),
    /* 4186 */ CALL(sys_getresuid, 3),
    /* 4187 */ NI(0),
    /* 4188 */ CALL(sys_poll, 3),
    /* 4189 */ NI(0),
    /* 4190 */ CALL(sys_setresgid, 3),
    /* 4191 */ CALL(sys_getresgid, 3),
    /* 4192 */ CALL(sys_prctl, 5),
    /* 4193 */ FRAME(sys_rt_sigreturn),
    /* 4194 */ CALL(sys_rt_sigaction, 4),
    /* 4195 */ CALL(sys_rt_sigprocmask, 4),
    /* 4196 */ CALL(sys_rt_sigpending, 2),
    /* 4197 */ CALL(sys_rt_sigtimedwait, 4),
    /* 4198 */ CALL(sys_rt_sigqueueinfo, 3),
    /* 4199 */ CALL(sys_rt_sigsuspend, 0),
    /* 4200 */ CALL(sys_pread64, 6),
    /* 4201 */ CALL(sys_pwrite64, 6),
    /* 4202 */ CALL(sys_chown, 3),
    /* 4203 */ CALL(sys_getcwd, 2),
    /* 4204 */ CALL(sys_capget, 2),
    /* 4205 */ CALL(sys_capset, 2),
    /* 4206 */ REGS(sys_sigaltstack, 0),
    /* 4207 */ CALL(sys_sendfile, 4),
    /* 4208 */ NI(0),
    /* 4209 */ NI(0),
    /* 4210 */ CALL(sys_mips_mmap2, 6),
    /* 4211 */ CALL(sys_truncate64, 4),
    /* 4212 */ CALL(sys_ftruncate64, 4),
    /* 4213 */ CALL(sys_stat64, 2),
    /* 4214 */ CALL(sys_lstat64, 2),
    /* 4215 */ CALL(sys_fstat64, 2),
    /* 4216 */ CALL(sys_pivot_root, 2),
    /* 4217 */ CALL(sys_mincore, 3),
    /* 4218 */ CALL(sys_madvise, 3),
    /* 4219 */ CALL(sys_getdents64, 3),
    /* 4220 */ CALL(sys_fcntl64, 3),
    /* 4221 */ NI(0),
    /* 4222 */ CALL(sys_gettid, 0),
    /* 4223 */ CALL(sys_readahead, 5),
    /* 4224 */ CALL(sys_setxattr, 5),
    /* 4225 */ CALL(sys_lsetxattr, 5),
    /* 4226 */ CALL(sys_fsetxattr, 5),
    /* 4227 */ CALL(sys_getxattr, 4),
    /* 4228 */ CALL(sys_lgetxattr, 4),
    /* 4229 */ CALL(sys_fgetxattr, 4),
    /* 4230 */ CALL(sys_listxattr, 3),
    /* 4231 */ CALL(sys_llistxattr, 3),
    /* 4232 */ CALL(sys_flistxattr, 3),
    /* 4233 */ CALL(sys_removexattr, 2),
    /* 4234 */ CALL(sys_lremovexattr, 2),
    /* 4235 */ CALL(sys_fremovexattr, 2),
    /* 4236 */ CALL(sys_tkill, 2),
    /* 4237 */ CALL(sys_sendfile64, 5),
    /* 4238 */ CALL(sys_futex, 6),
    /* 4239 */ CALL(sys_sched_setaffinity, 3),
    /* 4240 */ CALL(sys_sched_getaffinity, 3),
    /* 4241 */ CALL(sys_io_setup, 2),
    /* 4242 */ CALL(sys_io_destroy, 1),
    /* 4243 */ CALL(sys_io_getevents, 5),
    /* 4244 */ CALL(sys_io_submit, 3),
    /* 4245 */ CALL(sys_io_cancel, 3),
    /* 4246 */ CALL(sys_exit_group, 1),
    /* 4247 */ NI(4),
    /* 4248 */ CALL(sys_epoll_create, 1),
    /* 4249 */ CALL(sys_epoll_ctl, 4),
    /* 4250 */ CALL(sys_epoll_wait, 4),
    /* 4251 */ CALL(sys_remap_file_pages, 5),
    /* 4252 */ CALL(sys_set_tid_address, 1),
    /* 4253 */ CALL(sys_restart_syscall, 0),
    /* 4254 */ CALL(sys_fadvise64_64, 7),
    /* 4255 */ CALL(sys_statfs64, 3),
    /* 4256 */ CALL(sys_fstatfs64, 2),
    /* 4257 */ CALL(sys_timer_create, 3),
    /* 4258 */ CALL(sys_timer_settime, 4),
    /* 4259 */ CALL(sys_timer_gettime, 2),
    /* 4260 */ CALL(sys_timer_getoverrun, 1),
    /* 4261 */ CALL(sys_timer_delete, 1),
    /* 4262 */ CALL(sys_clock_settime, 2),
    /* 4263 */ CALL(sys_clock_gettime, 2),
    /* 4264 */ CALL(sys_clock_getres, 2),
    /* 4265 */ CALL(sys_clock_nanosleep, 4),
    /* 4266 */ CALL(sys_tgkill, 3),
    /* 4267 */ CALL(sys_utimes, 2),
    /* 4268 */ NI(4),
    /* 4269 */ NI(0),
    /* 4270 */ NI(0),
    /* 4271 */ NI(4),
    /* 4272 */ NI(1),
    /* 4273 */ NI(5),
    /* 4274 */ NI(5),
    /* 4275 */ NI(2),
    /* 4276 */ NI(3),
    /* 4277 */ NI(0),
    /* 4278 */ CALL(sys_waitid, 5),
    /* 4279 */ NI(0),
    /* 4280 */ CALL(sys_add_key, 5),
    /* 4281 */ CALL(sys_request_key, 4),
    /* 4282 */ CALL(sys_keyctl, 5),
    /* 4283 */ CALL(sys_set_thread_area, 1),
    /* 4284 */ CALL(sys_inotify_init, 0),
    /* 4285 */ CALL(sys_inotify_add_watch, 3),
    /* 4286 */ CALL(sys_inotify_rm_watch, 2),
    /* 4287 */ NI(4),
    /* 4288 */ CALL(sys_openat, 4),
    /* 4289 */ CALL(sys_mkdirat, 3),
    /* 4290 */ CALL(sys_mknodat, 4),
    /* 4291 */ CALL(sys_fchownat, 5),
    /* 4292 */ CALL(sys_futimesat, 3),
    /* 4293 */ CALL(sys_fstatat64, 4),
    /* 4294 */ CALL(sys_unlinkat, 3),
    /* 4295 */ CALL(sys_renameat, 4),
    /* 4296 */ CALL(sys_linkat, 5),
    /* 4297 */ CALL(sys_symlinkat, 3),
    /* 4298 */ CALL(sys_readlinkat, 4),
    /* 4299 */ CALL(sys_fchmodat, 3),
    /* 4300 */ CALL(sys_faccessat, 3),
    /* 4301 */ CALL(sys_pselect6, 6),
    /* 4302 */ CALL(sys_ppoll, 5),
    /* 4303 */ CALL(sys_unshare, 1),
    /* 4304 */ CALL(sys_splice, 6),
    /* 4305 */ CALL(sys_sync_file_range, 7),
    /* 4306 */ CALL(sys_tee, 4),
    /* 4307 */ CALL(sys_vmsplice, 4),
    /* 4308 */ NI(6),
    /* 4309 */ CALL(sys_set_robust_list, 2),
    /* 4310 */ CALL(sys_get_robust_list, 3),
    /* 4311 */ NI(4),
    /* 4312 */ CALL(sys_getcpu, 3),
    /* 4313 */ CALL(sys_epoll_pwait, 6),
    /* 4314 */ CALL(sys_ioprio_set, 3),
    /* 4315 */ CALL(sys_ioprio_get, 2),
    /* 4316 */ CALL(sys_utimensat, 4),
    /* 4317 */ CALL(sys_signalfd, 3),
    /* 4318 */ NI(0),
    /* 4319 */ CALL(sys_eventfd, 1),
    /* 4320 */ CALL(sys_fallocate, 6),
    /* 4321 */ CALL(sys_timerfd_create, 2),
    /* 4322 */ CALL(sys_timerfd_gettime, 2),
    /* 4323 */ CALL(sys_timerfd_settime, 4),
    /* 4324 */ CALL(sys_signalfd4, 4),
    /* 4325 */ CALL(sys_eventfd2, 2),
    /* 4326 */ CALL(sys_epoll_create1, 1),
    /* 4327 */ CALL(sys_dup3, 3),
    /* 4328 */ CALL(sys_pipe2, 2),
    /* 4329 */ CALL(sys_inotify_init1, 1),
    /* 4330 */ CALL(sys_preadv, 6),
    /* 4331 */ CALL(sys_pwritev, 6),
    /* 4332 */ CALL(sys_rt_tgsigqueueinfo, 4),
    /* 4333 */ NI(5),
    /* 4334 */ CALL(sys_accept4, 4),
    /* 4335 */ CALL(sys_recvmmsg, 5),
    /* 4336 */ NI(2),
    /* 4337 */ NI(6),
    /* 4338 */ CALL(sys_prlimit64, 4),
    /* 4339 */ NI(5),
    /* 4340 */ NI(3),
    /* 4341 */ CALL(sys_clock_adjtime, 2),
    /* 4342 */ CALL(sys_syncfs, 1),
    /* 4343 */ CALL(sys_sendmmsg, 4),
    /* 4344 */ CALL(sys_setns, 2),
    /* 4345 */ NI(6),
    /* 4346 */ NI(6),
    /* 4347 */ NI(5),
    /* 4348 */ CALL(sys_finit_module, 3),
};

#undef CALL
#undef REGS
#undef NI
#undef PENDING

}  // namespace zelvo
