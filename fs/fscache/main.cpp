// FS-Cache start-up: the object and operation workqueues with their
// limits (also under /proc/sys/fscache), the congestion queues, the
// cookie slab, /proc/fs/fscache and /sys/kernel/fscache; the module
// parameters, the bit-wait steps and the invariant reports.
#include <zelvo/module.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/moduleparam.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>

#include "internal.h"

namespace zelvo {

rw_semaphore fscache_addremove_sem;
kobject* fscache_root;
workqueue* fscache_object_wq;
workqueue* fscache_op_wq;
kmem_cache* fscache_cookie_jar;

u32 fscache_object_max_active = 4;
u32 fscache_op_max_active = 2;
u32 fscache_defer_lookup = 1;
u32 fscache_defer_create = 1;
u32 fscache_debug = 0;

__module_param_call("fscache.defer_lookup", fscache_defer_lookup_param, ::zelvo::param_ops_uint,
                    &fscache_defer_lookup, 0644, -1);
__module_param_call("fscache.defer_create", fscache_defer_create_param, ::zelvo::param_ops_uint,
                    &fscache_defer_create, 0644, -1);
__module_param_call("fscache.debug", fscache_debug_param, ::zelvo::param_ops_uint, &fscache_debug, 0644, -1);

// The rows of /proc/sys/fscache.
ctl_table fscache_sysctls[] = {
    {"object_max_active", &fscache_object_max_active, sizeof(u32), 0644, nullptr, fscache_max_active_sysctl,
     nullptr, &fscache_object_wq, nullptr},
    {"operation_max_active", &fscache_op_max_active, sizeof(u32), 0644, nullptr, fscache_max_active_sysctl,
     nullptr, &fscache_op_wq, nullptr},
    {},
};

namespace {

proc_dir_entry* fscache_proc_dir;
ctl_table_header* fscache_sysctl_header;

ctl_table fscache_sysctls_root[] = {
    {"fscache", nullptr, 0, 0555, fscache_sysctls, nullptr, nullptr, nullptr, nullptr},
    {},
};

u32 clamp_limit(u32 want, u32 floor, u32 ceiling) {
  u32 v = want > floor ? want : floor;
  return v < ceiling ? v : ceiling;
}

}  // namespace

// The row's extra1 names the workqueue whose limit the value is.
int fscache_max_active_sysctl(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (ret == 0) {
    workqueue* wq = *static_cast<workqueue**>(table->extra1);
    workqueue_set_max_active(wq, *static_cast<int*>(table->data));
  }
  return ret;
}

int fscache_proc_init() {
  fscache_proc_dir = proc_mkdir("fs/fscache", nullptr);
  return fscache_proc_dir ? 0 : -ENOMEM;
}

void fscache_proc_cleanup() { remove_proc_entry("fs/fscache", nullptr); }

int fscache_wait_bit(u32*) {
  schedule();
  return 0;
}

int fscache_wait_bit_interruptible(u32*) {
  schedule();
  return signal_pending(get_current()) ? 1 : 0;
}

void fscache_assert_failed(const char* file, int line) {
  printk(KERN_ERR "\n");
  printk(KERN_ERR "FS-Cache: Assertion failed\n");
  bug_at(file, line);
  __builtin_unreachable();
}

void fscache_assert_cmp_failed(const char* file, int line, const char* fmt, unsigned long x, unsigned long y) {
  printk(KERN_ERR "\n");
  printk(KERN_ERR "FS-Cache: Assertion failed\n");
  char line_fmt[48];
  snprintf(line_fmt, sizeof(line_fmt), "%s%s", KERN_ERR, fmt);
  printk(line_fmt, x, y);
  bug_at(file, line);
  __builtin_unreachable();
}

int fscache_init() {
  u32 nr_cpus = static_cast<u32>(cpumask_weight(cpu_possible_mask));
  u32 ceiling = 4 * nr_cpus > 512 ? 4 * nr_cpus : 512;
  fscache_object_max_active = clamp_limit(fscache_object_max_active, nr_cpus, ceiling);
  fscache_object_wq =
      alloc_workqueue("fscache_object", WQF_UNBOUND, static_cast<int>(fscache_object_max_active));
  if (!fscache_object_wq) return -ENOMEM;
  fscache_op_max_active = clamp_limit(fscache_object_max_active / 2, fscache_op_max_active, ceiling);
  fscache_op_wq = alloc_workqueue("fscache_operation", WQF_UNBOUND, static_cast<int>(fscache_op_max_active));
  if (!fscache_op_wq) goto error_op_wq;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) init_waitqueue_head(&fscache_object_cong_wait[cpu]);
  init_waitqueue_head(&fscache_cache_cleared_wq);
  init_rwsem(&fscache_addremove_sem);
  if (fscache_proc_init() < 0) goto error_proc;
  fscache_sysctl_header = register_sysctl_table(fscache_sysctls_root);
  if (!fscache_sysctl_header) goto error_sysctl;
  fscache_cookie_jar =
      kmem_cache_create("fscache_cookie_jar", sizeof(fscache_cookie), 0, 0, fscache_cookie_init_once);
  if (!fscache_cookie_jar) {
    printk(KERN_NOTICE "FS-Cache: Failed to allocate a cookie jar\n");
    goto error_cookie_jar;
  }
  fscache_root = kobject_create_and_add("fscache", kernel_kobj);
  if (!fscache_root) goto error_kobj;
  printk(KERN_NOTICE "FS-Cache: Loaded\n");
  return 0;

error_kobj:
  kmem_cache_destroy(fscache_cookie_jar);
error_cookie_jar:
  unregister_sysctl_table(fscache_sysctl_header);
error_sysctl:
  fscache_proc_cleanup();
error_proc:
  destroy_workqueue(fscache_op_wq);
error_op_wq:
  destroy_workqueue(fscache_object_wq);
  return -ENOMEM;
}
fs_initcall(fscache_init);

EXPORT_SYMBOL(fscache_wait_bit);
EXPORT_SYMBOL(fscache_wait_bit_interruptible);

}  // namespace zelvo
