// The start-up sequence: from the entry code to the first user program.
#include <asm/irqflags.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/irq.h>
#include <asm/mm_init.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/time.h>
#include <asm/tlx.h>
#include <generated/compile.h>
#include <asm/uaccess.h>
#include <zelvo/bootmem.h>
#include <zelvo/buffer_head.h>
#include <zelvo/writeback.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/reboot.h>
#include <zelvo/kmod.h>
#include <zelvo/genhd.h>
#include <zelvo/file.h>
#include <zelvo/device.h>
#include <zelvo/async.h>
#include <zelvo/completion.h>
#include <zelvo/console.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/cred.h>
#include <zelvo/key.h>
#include <zelvo/delay.h>
#include <zelvo/extable.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs.h>
#include <zelvo/hrtimer.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/open_calls.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rmap.h>
#include <zelvo/sched_clock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sysctl.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

u8 early_boot_irqs_disabled;
u32 system_state;
char boot_command_line[COMMAND_LINE_SIZE];
char* saved_command_line;
char* static_command_line;

const char zelvo_banner[] = "Zelvo version 3.9.6 (" ZELVO_COMPILE_BY "@" ZELVO_COMPILE_HOST
                            ") (gcc version 4.9.1 (GCC) ) #1 SMP " ZELVO_BUILD_DATE "\n";

namespace {

void smp_setup_processor_id() {}

void boot_cpu_init() {
  u32 cpu = smp_processor_id();
  set_cpu_online(cpu, true);
  set_cpu_active(cpu, true);
  set_cpu_present(cpu, true);
  set_cpu_possible(cpu, true);
}

// The exact copy of the line and the working copy the option parsers cut up.
void setup_command_line(const char* command_line) {
  saved_command_line = static_cast<char*>(__alloc_bootmem(strlen(boot_command_line) + 1, 32, 16u << 20));
  static_command_line = static_cast<char*>(__alloc_bootmem(strlen(command_line) + 1, 32, 16u << 20));
  memcpy(saved_command_line, boot_command_line, strlen(boot_command_line) + 1);
  memcpy(static_command_line, command_line, strlen(command_line) + 1);
}

// The memory allocators: the page allocator takes over from boot memory,
// then the slab caches, per-CPU memory and kernel virtual mappings start.
void mm_init() {
  mem_init();
  kmem_cache_init();
  percpu_init_late();
  vmalloc_init();
}

// Nothing before this point may have enabled interrupts; if something did,
// it is reported and undone, since no handler could serve one yet.
void check_irqs_still_disabled() {
  if (arch_irqs_disabled()) return;
  printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
  arch_local_irq_disable();
}

// The interrupt and time layers, in the order they build on one another.
void irq_and_time_init() {
  early_irq_init();
  init_IRQ();
  init_timers();
  hrtimers_init();
  softirq_init();
  timekeeping_init();
  time_init();
}

// Interrupts come on once their handlers and the tick exist; anything that
// enabled them before is reported.
void enable_interrupts_for_good() {
  if (!arch_irqs_disabled()) printk(KERN_CRIT "start_kernel(): bug: interrupts were enabled early\n");
  early_boot_irqs_disabled = 0;
  arch_local_irq_enable();
}

// A boot-option error kept until the console could show it.
void report_deferred_option_panic() {
  if (panic_later) panic(panic_later, panic_param);
}

// The caches of the process layer and of the subsystems whose records
// processes hold.
void process_caches_init() {
  pidmap_init();
  anon_vma_init();
  cred_init();
  fork_init(totalram_pages);
  proc_caches_init();
  buffer_init();
  key_init();
  vfs_caches_init(totalram_pages);
  signals_init();
  page_writeback_init();
}

completion kthreadd_done;

// Descriptors 0, 1 and 2 of PID 1 (and so of init) on the console.
void open_initial_console() {
  char console[] = "/dev/console";  // the call takes a user address: lent from this stack
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  if (sys_open(__user_copy_kaddr(console), O_RDWR, 0) < 0)
    printk(KERN_WARNING "Warning: unable to open an initial console.\n");
  sys_dup(0);
  sys_dup(0);
  set_fs(saved);
}

bool path_accessible(const char* name) {
  char path[256];
  strlcpy(path, name, sizeof(path));
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  bool ok = sys_access(__user_copy_kaddr(path), 0) == 0;
  set_fs(saved);
  return ok;
}

// The subsystems that initcalls build on, then every initcall level.
void do_basic_setup() {
  usermodehelper_init();
  shmem_init();
  driver_init();
  init_irq_proc();
  __usermodehelper_set_disable_depth(0);
  do_initcalls();
}

// The block layer's default I/O scheduler, which may be a module.
void load_default_modules() { load_default_elevator_module(); }

// PID 1's start-up work: the early initcalls while only the boot CPU runs,
// the second CPU, every initcall level in order, the console and the root.
void kernel_init_freeable() {
  wait_for_completion(&kthreadd_done);
  gfp_allowed_mask = 0x01ffffff;
  set_cpus_allowed_ptr(get_current(), &cpu_all_bits);
  cad_pid = get_task_pid(get_current(), PIDTYPE_PID);
  smp_prepare_cpus(setup_max_cpus);
  do_pre_smp_initcalls();
  smp_init();
  sched_init_smp();
  do_basic_setup();
  open_initial_console();
  // An init program prepared in the rootfs replaces the root mount.
  if (!ramdisk_execute_command) ramdisk_execute_command = "/init";
  if (!path_accessible(ramdisk_execute_command)) {
    ramdisk_execute_command = nullptr;
    prepare_namespace();
  }
  load_default_modules();
}

int kernel_init(void*) {
  kernel_init_freeable();
  async_synchronize_full();
  free_initmem();
  system_state = SYSTEM_RUNNING;
  flush_delayed_fput();
  // A program that runs takes over PID 1: returning 0 enters user mode.
  if (run_init_programs()) return 0;
  panic("No init found.  Try passing init= option to kernel. See Zelvo Documentation/init.txt for guidance.");
}

// The first two threads: PID 1 runs the rest of the start-up, PID 2 creates
// every later kernel thread. The boot task then becomes the boot CPU's idle
// task.
[[noreturn]] void rest_init() {
  rcu_scheduler_starting();
  init_completion(&kthreadd_done);
  kernel_thread(kernel_init, nullptr, CLONE_FS | CLONE_SIGHAND);
  long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
  rcu_read_lock();
  kthreadd_task = find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns);
  rcu_read_unlock();
  complete(&kthreadd_done);
  init_idle_bootup_task(get_current());
  schedule_preempt_disabled();
  cpu_idle();
}

}  // namespace

void start_kernel() {
  char* command_line;

  smp_setup_processor_id();
  arch_local_irq_disable();
  early_boot_irqs_disabled = 1;
  tick_init();
  boot_cpu_init();
  printk(KERN_NOTICE "%s", zelvo_banner);
  setup_arch(&command_line);
  setup_command_line(command_line);
  setup_nr_cpu_ids();
  setup_per_cpu_areas();
  smp_prepare_boot_cpu();

  build_all_zonelists();
  page_alloc_init();

  printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
  parse_early_param();
  parse_args("Booting kernel", static_command_line, builtin_params_start(), builtin_params_count(), -1, -1,
             unknown_bootoption);
  setup_log_buf(0);
  pidhash_init();
  vfs_caches_init_early();
  sort_main_extable();
  trap_init();
  mm_init();
  sched_init();
  check_irqs_still_disabled();
  idr_init_cache();
  rcu_init();
  radix_tree_init();
  irq_and_time_init();
  call_function_init();
  enable_interrupts_for_good();
  kmem_cache_init_late();
  console_init();
  report_deferred_option_panic();
  setup_per_cpu_pageset();
  sched_clock_init();
  calibrate_delay();
  process_caches_init();
  cpu_data[0].udelay_val = loops_per_jiffy;
  proc_root_init();
  check_bugs32();
  rest_init();
}

}  // namespace zelvo
