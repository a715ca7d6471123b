// The kernel's base sysctl tables: "kernel", "vm", "fs", "debug" and "dev"
// at the top of /proc/sys, each row naming the variable of the subsystem
// that owns it.
#include <zelvo/backing_dev.h>
#include <zelvo/blk_iopoll.h>
#include <zelvo/coredump.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/dcache.h>
#include <zelvo/eventpoll.h>
#include <zelvo/fdtable.h>
#include <zelvo/aio.h>
#include <zelvo/filelock.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/kmod.h>
#include <zelvo/namei.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/pipe.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/reboot.h>
#include <zelvo/rtmutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched_calls.h>
#include <zelvo/signal.h>
#include <zelvo/sys_identity.h>
#include <zelvo/sysctl.h>
#include <zelvo/syslog.h>
#include <zelvo/uidgid.h>
#include <zelvo/swap.h>
#include <zelvo/oom.h>
#include <zelvo/vmstat.h>

#include <zelvo/writeback.h>

#include "sched/sched.h"

// Rows not in the tables yet, because the subsystem that owns the variable
// (or the row's own handler) is not built. Each goes into its table below
// once its owner exists:
//
// "kernel":
//   "core_uses_pid", "core_pipe_limit"           core dumps
//   "core_pattern"  proc_dostring_coredump, 128 bytes "core" (core dumps)
//   "sg-big-buff"   SCSI generic driver
//   "random", "keys"  directories of their owners
// "fs":
//   "leases-enable", "dir-notify-enable", "lease-break-time", "aio-nr",
//   "aio-max-nr", "inotify", "suid_dumpable"
//                                                virtual file system

namespace zelvo {

namespace {

constexpr u16 DIR_MODE = 0555;

int zero = 0;
int one = 1;
int two = 2;
int three = 3;
int eight = 8;
int ten_thousand = 10000;
int one_hundred = 100;
unsigned long one_ul = 1;
unsigned long dirty_bytes_min = 2 * 4096;  // two pages
int overflow_max = 65535;
// Read-only facts shown as files.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

constexpr ctl_table end_row{};

constexpr ctl_table int_row(const char* name, void* data, u16 mode = 0644, proc_handler* handler = proc_dointvec) {
  return {name, data, sizeof(int), mode, nullptr, handler, nullptr, nullptr, nullptr};
}

constexpr ctl_table bounded_row(const char* name, void* data, int* min, int* max,
                                proc_handler* handler = proc_dointvec_minmax) {
  return {name, data, sizeof(int), 0644, nullptr, handler, nullptr, min, max};
}

constexpr ctl_table dir_row(const char* name, ctl_table* child) {
  return {name, nullptr, 0, DIR_MODE, child, nullptr, nullptr, nullptr, nullptr};
}

ctl_table kern_table[] = {
    int_row("sched_child_runs_first", &sysctl_sched_child_runs_first),
    int_row("sched_rt_period_us", &sysctl_sched_rt_period, 0644, sched_rt_handler),
    int_row("sched_rt_runtime_us", &sysctl_sched_rt_runtime, 0644, sched_rt_handler),
    int_row("sched_rr_timeslice_ms", &sched_rr_timeslice, 0644, sched_rr_handler),
    int_row("panic", &panic_timeout),
    {"tainted", nullptr, sizeof(u32), 0644, nullptr, proc_taint, nullptr, nullptr, nullptr},
    int_row("print-fatal-signals", &print_fatal_signals),
    {"core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    int_row("core_uses_pid", &core_uses_pid),
    int_row("core_pipe_limit", &core_pipe_limit),
    int_row("ctrl-alt-del", &C_A_D),
    bounded_row("modules_disabled", &modules_disabled, &one, &one),
    {"hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {"cad_pid", &cad_pid, sizeof(int), 0600, nullptr, proc_do_cad_pid, nullptr, nullptr, nullptr},
    int_row("threads-max", &max_threads),
    bounded_row("overflowuid", &overflowuid, &zero, &overflow_max),
    bounded_row("overflowgid", &overflowgid, &zero, &overflow_max),
    bounded_row("pid_max", &pid_max, &pid_max_min, &pid_max_max),
    int_row("panic_on_oops", &panic_on_oops),
    {"printk", console_printk, 4 * sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    int_row("printk_ratelimit", &printk_ratelimit_state.interval, 0644, proc_dointvec_jiffies),
    int_row("printk_ratelimit_burst", &printk_ratelimit_state.burst),
    bounded_row("printk_delay", &printk_delay_msec, &zero, &ten_thousand),
    bounded_row("dmesg_restrict", &dmesg_restrict, &zero, &one, proc_dointvec_minmax_sysadmin),
    bounded_row("kptr_restrict", &kptr_restrict, &zero, &two, proc_dointvec_minmax_sysadmin),
    int_row("ngroups_max", &ngroups_max, 0444),
    int_row("cap_last_cap", &cap_last_cap, 0444),
    int_row("randomize_va_space", &randomize_va_space),
    int_row("max_lock_depth", &max_lock_depth),
    {"poweroff_cmd", poweroff_cmd, sizeof(poweroff_cmd), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {"modprobe", modprobe_path, KMOD_PATH_LEN, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    dir_row("usermodehelper", usermodehelper_table),
    int_row("blk_iopoll", &blk_iopoll_enabled),
    end_row,
};

ctl_table vm_table[] = {
    bounded_row("overcommit_memory", &sysctl_overcommit_memory, &zero, &two),
    bounded_row("panic_on_oom", &sysctl_panic_on_oom, &zero, &two),
    int_row("oom_kill_allocating_task", &sysctl_oom_kill_allocating_task),
    int_row("oom_dump_tasks", &sysctl_oom_dump_tasks),
    int_row("overcommit_ratio", &sysctl_overcommit_ratio),
    bounded_row("page-cluster", &page_cluster, &zero, nullptr),
    bounded_row("max_map_count", &sysctl_max_map_count, &zero, nullptr),
    int_row("legacy_va_layout", &sysctl_legacy_va_layout),
    int_row("stat_interval", &sysctl_stat_interval, 0644, proc_dointvec_jiffies),
    int_row("min_free_kbytes", &min_free_kbytes, 0644, min_free_kbytes_sysctl_handler),
    int_row("lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, 0644, lowmem_reserve_ratio_sysctl_handler),
    bounded_row("percpu_pagelist_fraction", &percpu_pagelist_fraction, &eight, nullptr,
                percpu_pagelist_fraction_sysctl_handler),
    {"mmap_min_addr", &dac_mmap_min_addr, sizeof(u32), 0644, nullptr, mmap_min_addr_handler, nullptr, nullptr,
     nullptr},
    bounded_row("dirty_background_ratio", &dirty_background_ratio, &zero, &one_hundred,
                dirty_background_ratio_handler),
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, nullptr,
     dirty_background_bytes_handler, nullptr, &one_ul, nullptr},
    bounded_row("dirty_ratio", &vm_dirty_ratio, &zero, &one_hundred, dirty_ratio_handler),
    {"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, nullptr, dirty_bytes_handler, nullptr,
     &dirty_bytes_min, nullptr},
    int_row("dirty_writeback_centisecs", &dirty_writeback_interval, 0644, dirty_writeback_centisecs_handler),
    bounded_row("dirty_expire_centisecs", &dirty_expire_interval, &zero, nullptr),
    {"nr_pdflush_threads", nullptr, 0, 0444, nullptr, pdflush_proc_obsolete, nullptr, nullptr, nullptr},
    bounded_row("swappiness", &vm_swappiness, &zero, &one_hundred),
    int_row("laptop_mode", &laptop_mode, 0644, proc_dointvec_jiffies),
    int_row("block_dump", &block_dump),
    int_row("vfs_cache_pressure", &sysctl_vfs_cache_pressure),
    bounded_row("drop_caches", &sysctl_drop_caches, &one, &three, drop_caches_sysctl_handler),
    {"scan_unevictable_pages", &scan_unevictable_pages, sizeof(u32), 0644, nullptr,
     scan_unevictable_handler, nullptr, nullptr, nullptr},
    end_row,
};

unsigned long long_zero = 0;
unsigned long epoll_watches_max = 0x7FFFFFFF;

ctl_table epoll_table[] = {
    {"max_user_watches", &max_user_watches, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_kernel_minmax, nullptr,
     &long_zero, &epoll_watches_max},
    end_row,
};

ctl_table inotify_table[] = {
    bounded_row("max_user_instances", &inotify_max_user_instances, &zero, nullptr),
    bounded_row("max_user_watches", &inotify_max_user_watches, &zero, nullptr),
    bounded_row("max_queued_events", &inotify_max_queued_events, &zero, nullptr),
    end_row,
};

ctl_table fs_table[] = {
    {"inode-nr", &inodes_stat, 2 * sizeof(int), 0444, nullptr, proc_nr_inodes, nullptr, nullptr, nullptr},
    {"inode-state", &inodes_stat, 7 * sizeof(int), 0444, nullptr, proc_nr_inodes, nullptr, nullptr, nullptr},
    {"file-nr", &files_stat, 3 * sizeof(unsigned long), 0444, nullptr, proc_nr_files, nullptr, nullptr, nullptr},
    {"file-max", &files_stat.max_files, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_kernel_minmax, nullptr, nullptr,
     nullptr},
    {"nr_open", &sysctl_nr_open, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &sysctl_nr_open_min,
     &sysctl_nr_open_max},
    {"dentry-state", &dentry_stat, 6 * sizeof(int), 0444, nullptr, proc_nr_dentry, nullptr, nullptr, nullptr},
    bounded_row("overflowuid", &fs_overflowuid, &zero, &overflow_max),
    bounded_row("overflowgid", &fs_overflowgid, &zero, &overflow_max),
    {"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0600, nullptr, proc_dointvec_minmax, nullptr,
     &zero, &one},
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, nullptr, proc_dointvec_minmax, nullptr,
     &zero, &one},
    {"pipe-max-size", &pipe_max_size, sizeof(int), 0644, nullptr, pipe_proc_fn, nullptr, &pipe_min_size, nullptr},
    dir_row("epoll", epoll_table),
    {"aio-nr", &aio_nr, sizeof(unsigned long), 0444, nullptr, proc_doulongvec_kernel_minmax, nullptr, nullptr, nullptr},
    {"aio-max-nr", &aio_max_nr, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_kernel_minmax, nullptr, nullptr,
     nullptr},
    int_row("leases-enable", &leases_enable),
    int_row("lease-break-time", &lease_break_time),
    int_row("dir-notify-enable", &dir_notify_enable),
    dir_row("inotify", inotify_table),
    end_row,
};

// Filled by other subsystems' registrations under these names.
ctl_table debug_table[] = {end_row};
ctl_table dev_table[] = {end_row};

ctl_table sysctl_base_table[] = {
    dir_row("kernel", kern_table), dir_row("vm", vm_table),   dir_row("fs", fs_table),
    dir_row("debug", debug_table), dir_row("dev", dev_table), end_row,
};

}  // namespace

void sysctl_init() { register_sysctl_table(sysctl_base_table); }

}  // namespace zelvo
