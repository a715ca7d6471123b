// Bringing the system down: restart, halt and power-off with the shutdown
// sequence before each, the emergency restart without it, the reboot call,
// the Ctrl-Alt-Del policy and the orderly power-off through user space.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/syscore_ops.h>
#include <zelvo/workqueue.h>

namespace zelvo {

blocking_notifier_head reboot_notifier_list;
mutex reboot_mutex;
int C_A_D = 1;
struct pid* cad_pid;
char poweroff_cmd[256] = "/sbin/poweroff";

int register_reboot_notifier(notifier_block* nb) {
  return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block* nb) {
  return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

// ---- The sequences ---------------------------------------------------------------------

namespace {

// What every end does first: tell the notifiers, enter the state, stop
// helper programs and shut the devices down.
void shutdown_prepare(u32 event, u32 state, void* data) {
  blocking_notifier_call_chain(&reboot_notifier_list, event, data);
  system_state = state;
  __usermodehelper_disable(UMH_DISABLED);
  device_shutdown();
}

}  // namespace

void kernel_restart_prepare(char* cmd) { shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd); }

void kernel_restart(char* cmd) {
  kernel_restart_prepare(cmd);
  syscore_shutdown();
  if (!cmd) printk(KERN_EMERG "Restarting system.\n");
  else printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
  kmsg_dump(KMSG_DUMP_RESTART);
  machine_restart(cmd);
}

void kernel_halt() {
  shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
  syscore_shutdown();
  printk(KERN_EMERG "System halted.\n");
  kmsg_dump(KMSG_DUMP_HALT);
  machine_halt();
}

void kernel_power_off() {
  shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
  if (pm_power_off_prepare) pm_power_off_prepare();
  syscore_shutdown();
  printk(KERN_EMERG "Power down.\n");
  kmsg_dump(KMSG_DUMP_POWEROFF);
  machine_power_off();
}

// At once, with no notifiers and no device shut-down: only the log dumpers
// get their chance first.
void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

// ---- The reboot call -----------------------------------------------------------------------

namespace {

bool second_guard_word(u32 magic2) {
  return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
         magic2 == REBOOT_MAGIC2C;
}

}  // namespace

s32 sys_reboot(s32 magic1, s32 magic2, u32 cmd, u32 arg) {
  if (!ns_capable(task_active_pid_ns(get_current())->user_ns, CAP_SYS_BOOT)) return -EPERM;
  if (static_cast<u32>(magic1) != REBOOT_MAGIC1 || !second_guard_word(static_cast<u32>(magic2))) return -EINVAL;
  // Without a way to cut the power, powering off halts.
  if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off) cmd = REBOOT_CMD_HALT;

  s32 ret = 0;
  mutex_lock(&reboot_mutex);
  switch (cmd) {
    case REBOOT_CMD_RESTART:
      kernel_restart(nullptr);
      break;
    case REBOOT_CMD_CAD_ON:
      C_A_D = 1;
      break;
    case REBOOT_CMD_CAD_OFF:
      C_A_D = 0;
      break;
    case REBOOT_CMD_HALT:
    case REBOOT_CMD_POWER_OFF:
      if (cmd == REBOOT_CMD_HALT) kernel_halt();
      else kernel_power_off();
      // The platform returned: the caller ends here.
      mutex_unlock(&reboot_mutex);
      do_exit(0);
    case REBOOT_CMD_RESTART2: {
      char buffer[256];
      s32 len = strncpy_from_user(buffer, arg, sizeof buffer - 1);
      if (len < 0) {
        ret = -EFAULT;
        break;
      }
      buffer[sizeof buffer - 1] = '\0';
      kernel_restart(buffer);
      break;
    }
    default:
      ret = -EINVAL;
      break;
  }
  mutex_unlock(&reboot_mutex);
  return ret;
}

// ---- Ctrl-Alt-Del --------------------------------------------------------------------------

namespace {

void deferred_cad(work_struct*) { kernel_restart(nullptr); }

work_struct cad_work = {WORK_STRUCT_NO_POOL, {&cad_work.entry, &cad_work.entry}, deferred_cad};

}  // namespace

void ctrl_alt_del() {
  // A restart cannot run in interrupt context: the workqueue does it.
  if (C_A_D) schedule_work(&cad_work);
  else kill_pid(cad_pid, SIGINT, 1);
}

// ---- Orderly power-off ---------------------------------------------------------------------

bool poweroff_force;

namespace {

int __orderly_poweroff() {
  int argc;
  char** argv = argv_split(GFP_KERNEL, poweroff_cmd, &argc);
  if (!argv) {
    printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", "__orderly_poweroff", poweroff_cmd);
    return -ENOMEM;
  }
  char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  char* envp[] = {home, path, nullptr};
  // An empty command names no program.
  int ret = argv[0] ? call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC) : -ENOENT;
  argv_free(argv);
  return ret;
}

}  // namespace

void poweroff_work_func(work_struct*) {
  if (__orderly_poweroff() && poweroff_force) {
    printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
    // File systems are synced here once they exist.
    kernel_power_off();
  }
}

namespace {

work_struct poweroff_work = {WORK_STRUCT_NO_POOL, {&poweroff_work.entry, &poweroff_work.entry}, poweroff_work_func};

}  // namespace

int orderly_poweroff(bool force) {
  if (force) poweroff_force = true;
  schedule_work(&poweroff_work);
  return 0;
}

}  // namespace zelvo
